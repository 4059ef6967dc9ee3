// How devlib binds the device library: the default search, XELB_LIB, a
// missing or incomplete library, and an installed in-process table.
//
// devlib keeps a library it has loaded for the life of the process, so the
// tests of a library that fails to load need a process of their own (ctest
// runs every test case in one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simtest_support.h"

namespace {

using ::testing::HasSubstr;

using BindingTest = SimTest;

// With no library bound, every call gives the contract's failure result and
// clears what it hands back.
void expectEveryCallFails(XelbHandle library) {
  uint16_t major = 0xFFFF;
  uint16_t minor = 0xFFFF;
  devlibGetVersion(library, &major, &minor);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  devlibConfigure(library, 1);

  uint32_t stamp = 0xFFFFFFFF;
  devlibScanDevices(library, kDeviceTypeCorvane, 1, 0, &stamp);
  EXPECT_EQ(stamp, 0u);
  uint32_t count = 0xFFFFFFFF;
  EXPECT_EQ(devlibOpenDeviceList(library, kDeviceTypeCorvane, &count, stamp), 0u);
  EXPECT_EQ(count, 0u);
  char name[220];
  std::memset(name, 'x', sizeof name);
  uint32_t value = 0xFFFFFFFF;
  EXPECT_NE(devlibGetListEntry(1, 0, name, sizeof name, &value), 0);
  EXPECT_EQ(name[0], '\0');
  devlibCloseDeviceList(1);

  int32_t type = -1;
  EXPECT_EQ(devlibTypeFromName("Corvane SIM 1", &type), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(devlibOpenDevice(library, "Corvane SIM 1", 0), 0u);
  EXPECT_NE(devlibAcquireExclusiveAccess(1, 12000), 0);
  devlibCloseDevice(1);
  ReadLog log;  // no stream ever opens on it
  EXPECT_EQ(devlibOpenDeviceStream(library, "DAQX SIM 1", recordRead, 4,
                                   reinterpret_cast<uintptr_t>(&log)),
            0u);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_NE(devlibWriteDeviceStream(1, bytes, sizeof bytes), 0);
  devlibCloseDeviceStream(1);
  devlibShutdown(library);
}

TEST_F(BindingTest, DefaultSearchFindsTheSimulatorBesideTheProgram) {
  ASSERT_NE(Start(), 0u);
  uint16_t major = 0;
  uint16_t minor = 0;
  devlibGetVersion(library_, &major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 8);
}

TEST_F(BindingTest, XelbLibNamesTheFileToLoad) {
  const char* dir = std::getenv("XELB_TEST_BINARY_DIR");
  if (dir == nullptr) GTEST_SKIP() << "XELB_TEST_BINARY_DIR is set by ctest";
  setenv("XELB_LIB", (std::string(dir) + "/libxelb.so").c_str(), 1);
  ASSERT_NE(Start(), 0u);
  char name[220];
  ASSERT_TRUE(findFirst(library_, kDeviceTypeCorvane, name, sizeof name));
  EXPECT_STREQ(name, "Corvane SIM 1");
}

TEST_F(BindingTest, MissingLibraryFailsInitWithOneTraceAndEveryCallAfter) {
  setenv("XELB_LIB", "/nonexistent/folder/libxelb.so", 1);
  testing::internal::CaptureStderr();
  const XelbHandle library = devlibInit();
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(library, 0u);
  EXPECT_THAT(trace, HasSubstr("devlib("));
  EXPECT_THAT(trace, HasSubstr("/nonexistent/folder/libxelb.so"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
  expectEveryCallFails(library);
  expectEveryCallFails(12345);
}

TEST_F(BindingTest, LibraryWithoutTheEntryPointsIsRefused) {
  // The C library loads fine but has none of the device library's functions.
  setenv("XELB_LIB", "libc.so.6", 1);
  testing::internal::CaptureStderr();
  const XelbHandle library = devlibInit();
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(library, 0u);
  EXPECT_THAT(trace, HasSubstr("lacks xelbInit"));
  expectEveryCallFails(library);
}

// ---- an installed in-process table ----------------------------------------

std::string fakeLog;  // the calls the fake table received, in order

XelbHandle fakeInit() {
  fakeLog += "init;";
  return 0xABCD;
}
void fakeShutdown(XelbHandle library) { fakeLog += "shutdown " + std::to_string(library) + ";"; }
void fakeGetVersion(XelbHandle, uint16_t* major, uint16_t* minor) {
  *major = 9;
  *minor = 42;
}
XelbHandle fakeOpenDevice(XelbHandle library, const char* name, uint32_t reserved) {
  fakeLog += "openDevice " + std::to_string(library) + " " + name + " " +
             std::to_string(reserved) + ";";
  return 77;
}
int32_t fakeWrite(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  fakeLog += "write " + std::to_string(stream) + " " + std::to_string(count) + " " +
             std::to_string(bytes[0]) + ";";
  return 0;
}

TEST_F(BindingTest, InstalledTableTakesEveryCallAndMissingEntriesFail) {
  DevlibTable table{};  // entries left null fail the contract way
  table.init = fakeInit;
  table.shutdown = fakeShutdown;
  table.getVersion = fakeGetVersion;
  table.openDevice = fakeOpenDevice;
  table.writeDeviceStream = fakeWrite;
  devlibInstallTable(&table);
  table.init = nullptr;  // the table was copied

  const XelbHandle library = devlibInit();
  EXPECT_EQ(library, 0xABCDu);
  uint16_t major = 0;
  uint16_t minor = 0;
  devlibGetVersion(library, &major, &minor);
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, 42);
  EXPECT_EQ(devlibOpenDevice(library, "Dev", 0), 77u);
  const uint8_t bytes[2] = {0x5A, 0};
  EXPECT_EQ(devlibWriteDeviceStream(5, bytes, 2), 0);
  EXPECT_EQ(devlibOpenDeviceStream(library, "Dev", recordRead, 3, 0), 0u);
  EXPECT_NE(devlibAcquireExclusiveAccess(77, 12000), 0);
  int32_t type = -1;
  EXPECT_EQ(devlibTypeFromName("Dev", &type), 0);
  EXPECT_EQ(type, 0);
  devlibCloseDeviceStream(5);
  devlibShutdown(library);
  EXPECT_EQ(fakeLog, "init;openDevice 43981 Dev 0;write 5 2 90;shutdown 43981;");

  // Back to loading: the simulator beside the program.
  devlibInstallTable(nullptr);
  ASSERT_NE(Start(), 0u);
  devlibGetVersion(library_, &major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 8);
}

}  // namespace
