// The simulated handheld's attached devices: finding them, their names and
// types, XELBSIM_DEVICES and the failure injections of XELBSIM_FAIL.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "simtest_support.h"

namespace {

using DevicesTest = SimTest;

// attached() asks for these types and no others, so a row of the parsing test can only expect
// devices whose type is listed here.
const int32_t kAllTypes[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Every attached device, as the lists show them: type -> names in order.
std::map<int32_t, std::vector<std::string>> attached(XelbHandle library) {
  // A type without devices gets no key, not an empty vector. That is why the rows with nothing
  // attached can expect a plain {}.
  std::map<int32_t, std::vector<std::string>> result;
  for (int32_t type : kAllTypes) {
    std::vector<std::string> names = listNames(library, type);
    if (!names.empty()) result[type] = names;
  }
  return result;
}

TEST_F(DevicesTest, DefaultConfigurationFindsTheFirstDeviceOfEachType) {
  ASSERT_NE(Start(), 0u);
  // The types left out of this map (2, 4, 6, 7, 9 and 11) are checked too: for them findFirst must
  // return false.
  const std::map<int32_t, std::string> expected = {
      {5, "Corvane SIM 1"}, {10, "DAQX SIM 1"}, {3, "Drell SIM 1"}, {8, "Serial SIM 1"}};
  for (int32_t type : kAllTypes) {
    SCOPED_TRACE(type);
    char name[220];
    // The filler rules out a terminator that was in the buffer by chance; EXPECT_STREQ passes only
    // if the call wrote the whole name and its end.
    std::memset(name, 'x', sizeof name);
    const auto found = expected.find(type);
    ASSERT_EQ(findFirst(library_, type, name, sizeof name), found != expected.end());
    if (found != expected.end()) {
      EXPECT_STREQ(name, found->second.c_str());
    }
  }
}

TEST_F(DevicesTest, AbsentTypeGivesAnEmptyListThatCanBeClosed) {
  ASSERT_NE(Start(), 0u);
  uint32_t stamp = 0;
  // The list is opened with the stamp this scan hands out. Even a scan that finds nothing must
  // give a nonzero stamp, and the list is then a real handle with count 0, which sets "none
  // attached" apart from a failed open.
  devlibScanDevices(library_, 4, 1, 0, &stamp);
  EXPECT_NE(stamp, 0u);
  // Starts at 99 so that the 0 expected below has to come from the call.
  uint32_t count = 99;
  const XelbHandle list = devlibOpenDeviceList(library_, 4, &count, stamp);
  ASSERT_NE(list, 0u);
  EXPECT_EQ(count, 0u);
  char name[220];
  uint32_t value = 0;
  EXPECT_NE(devlibGetListEntry(list, 0, name, sizeof name, &value), 0);
  // The refused call must still have terminated the buffer, as name was never initialised here.
  EXPECT_EQ(name[0], '\0');
  devlibCloseDeviceList(list);
  // A closed list is gone.
  EXPECT_NE(devlibGetListEntry(list, 0, name, sizeof name, &value), 0);
}

struct DevicesRow {
  const char* name;
  const char* text;  // XELBSIM_DEVICES
  std::map<int32_t, std::vector<std::string>> expected;
};

void PrintTo(const DevicesRow& row, std::ostream* out) { *out << row.name; }

class DevicesParsingTest : public SimTest, public ::testing::WithParamInterface<DevicesRow> {};

TEST_P(DevicesParsingTest, ListsShowTheConfiguredDevicesInOrder) {
  // Set before Start(), so that the library comes up with this configuration. Skipped entries
  // cause notices on stderr, which are captured and dropped here; SkippedEntriesAreReported checks
  // their text.
  setenv("XELBSIM_DEVICES", GetParam().text, 1);
  testing::internal::CaptureStderr();
  ASSERT_NE(Start(), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(attached(library_), GetParam().expected);
}

// Blanks around a type or name are trimmed but kept inside it: " 4 : Spaced Name " gives type 4,
// "Spaced Name". The first colon splits an entry, so "11:With:Colon" keeps its second one in the
// name. Of the eight entries in BadEntries, counting the empty one between two commas, just 11:Ok
// survives.
INSTANTIATE_TEST_SUITE_P(
    Rows, DevicesParsingTest,
    ::testing::Values(
        DevicesRow{"SetButEmpty", "", {}},  // nothing attached
        DevicesRow{"BlanksOnly", "   ", {}},
        DevicesRow{"SeveralOfAType", "3:A,3:B,10:D", {{3, {"A", "B"}}, {10, {"D"}}}},
        DevicesRow{"Blanks", " 4 : Spaced Name , 9:X,", {{4, {"Spaced Name"}}, {9, {"X"}}}},
        DevicesRow{"ColonInName", "11:With:Colon", {{11, {"With:Colon"}}}},
        // Entries without a colon, a positive decimal type or a name are skipped.
        DevicesRow{"BadEntries", "bogus,7:,:N,x:Y,-1:Z,0:Zero,,11:Ok", {{11, {"Ok"}}}}),
    [](const ::testing::TestParamInfo<DevicesRow>& info) { return std::string(info.param.name); });

TEST_F(DevicesTest, SkippedEntriesAreReported) {
  setenv("XELBSIM_DEVICES", "bogus,8:Fine", 1);
  testing::internal::CaptureStderr();
  ASSERT_NE(Start(), 0u);
  const std::string notices = testing::internal::GetCapturedStderr();
  EXPECT_NE(notices.find("'bogus'"), std::string::npos) << notices;
}

TEST_F(DevicesTest, TypeFromNameNeedsTheExactName) {
  ASSERT_NE(Start(), 0u);
  const struct {
    const char* name;
    int32_t type;
  } rows[] = {{"Drell SIM 1", 3}, {"DAQX SIM 1", 10}, {"Corvane SIM 1", 5},
              {"Serial SIM 1", 8}, {"Drell SIM", 0},  {"drell sim 1", 0},
              {"", 0},             {nullptr, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "(null)");
    // An unknown, empty or null name must store 0 as well as return it; the -1 shows whether the
    // store took place.
    int32_t type = -1;
    EXPECT_EQ(devlibTypeFromName(row.name, &type), row.type);
    EXPECT_EQ(type, row.type);
  }
}

TEST_F(DevicesTest, NamesAreCutToTheBufferAndAlwaysTerminated) {
  const std::string longName(300, 'L');
  setenv("XELBSIM_DEVICES", ("8:" + longName + ",9:Serial SIM 1").c_str(), 1);
  ASSERT_NE(Start(), 0u);
  // The size counts the terminator: 220 leaves 219 characters, and 1 leaves an empty string.
  // "Serial SIM 1" has 12 characters, so 13 holds it whole and 12 loses the final "1".
  const struct {
    int32_t type;
    uint32_t size;
    std::string expected;
  } rows[] = {
      {8, 220, std::string(219, 'L')}, {8, 2, "L"},       {8, 1, ""},
      {9, 13, "Serial SIM 1"},         {9, 12, "Serial SIM "}, {9, 5, "Seri"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    char buffer[240];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(findFirst(library_, row.type, buffer, row.size));
    EXPECT_EQ(std::string(buffer), row.expected);
    // The largest size is 220 and the buffer has 240 bytes, so this index, the first byte past the
    // stated size, stays inside the array.
    EXPECT_EQ(buffer[row.size], '#') << "written past the buffer";
  }
  // A buffer of no bytes cannot hold the terminator.
  char none[1] = {'#'};
  EXPECT_FALSE(findFirst(library_, 9, none, 0));
  EXPECT_EQ(none[0], '#');
}

TEST_F(DevicesTest, HandlesOfOtherKindsOrOfNothingAreRefused) {
  ASSERT_NE(Start(), 0u);
  ReadLog& log = NewLog();
  // Opening calls return a handle, so 0 means refusal. Acquire and write return a status where 0
  // means success, hence the opposite checks. library_ + 1 is a value that no call here has
  // returned.
  EXPECT_EQ(devlibOpenDevice(library_ + 1, "Corvane SIM 1", 0), 0u);
  EXPECT_EQ(devlibOpenDevice(library_, "No Such Device", 0), 0u);
  EXPECT_EQ(devlibOpenDevice(library_, nullptr, 0), 0u);
  EXPECT_NE(devlibAcquireExclusiveAccess(library_, 12000), 0);
  EXPECT_EQ(OpenStream("No Such Device", &log), 0u);
  EXPECT_EQ(devlibOpenDeviceStream(library_, "Serial SIM 1", nullptr, 3, 0), 0u);
  const uint8_t bytes[1] = {1};
  // The library handle is live but belongs to no stream, so the refusal must come from the
  // handle's kind.
  EXPECT_NE(devlibWriteDeviceStream(library_, bytes, 1), 0);

  const XelbHandle device = devlibOpenDevice(library_, "Corvane SIM 1", 0);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(devlibAcquireExclusiveAccess(device, 12000), 0);
  devlibCloseDevice(device);
  // The same call succeeded before the close, so the close alone makes the handle invalid.
  EXPECT_NE(devlibAcquireExclusiveAccess(device, 12000), 0);

  const XelbHandle stream = OpenStream("Serial SIM 1", &log);
  ASSERT_NE(stream, 0u);
  // The vector really holds 256 bytes: the write is refused for its length, not for want of data.
  std::vector<uint8_t> tooLong(256, 0x11);
  EXPECT_NE(devlibWriteDeviceStream(stream, tooLong.data(), 256), 0);
  EXPECT_NE(devlibWriteDeviceStream(stream, nullptr, 3), 0);
  devlibCloseDeviceStream(stream);
  EXPECT_NE(devlibWriteDeviceStream(stream, bytes, 1), 0);
}

TEST_F(DevicesTest, RestartGivesNewHandlesAndForgetsTheOldOnes) {
  const XelbHandle first = Start();
  ASSERT_NE(first, 0u);
  ReadLog& log = NewLog();
  const XelbHandle stream = OpenStream("Serial SIM 1", &log);
  ASSERT_NE(stream, 0u);
  // The stream is left open on purpose: shutting down its library must end it too, and the write
  // below must fail although a second library is running by then.
  devlibShutdown(first);
  library_ = 0;
  const XelbHandle second = Start();
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  const uint8_t bytes[1] = {1};
  EXPECT_NE(devlibWriteDeviceStream(stream, bytes, 1), 0);
  EXPECT_EQ(devlibOpenDevice(first, "Corvane SIM 1", 0), 0u);
  EXPECT_NE(devlibOpenDevice(second, "Corvane SIM 1", 0), 0u);
}

// ---- XELBSIM_FAIL ----------------------------------------------------------

struct FailRow {
  const char* name;
  const char* fail;
  // True means the call is expected to succeed. In a row where init is false the other flags are
  // not read, because the test returns early.
  bool init, openDevice, exclusive, openStream, write;
};

void PrintTo(const FailRow& row, std::ostream* out) { *out << '"' << row.fail << '"'; }

class FailTest : public SimTest, public ::testing::WithParamInterface<FailRow> {};

TEST_P(FailTest, OnlyTheInjectedCallsFail) {
  const FailRow& row = GetParam();
  setenv("XELBSIM_FAIL", row.fail, 1);
  // The check for zero reads after a failed write holds only if the streams deliver nothing
  // unasked.
  setenv("XELBSIM_HID_RATE", "0", 1);
  testing::internal::CaptureStderr();
  const XelbHandle library = Start();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(library != 0, row.init);
  if (!row.init) {
    // Nothing else works without a library.
    EXPECT_EQ(devlibOpenDevice(library, "Corvane SIM 1", 0), 0u);
    return;
  }
  char name[220];
  ASSERT_TRUE(findFirst(library, kDeviceTypeCorvane, name, sizeof name));

  const XelbHandle device = devlibOpenDevice(library, name, 0);
  EXPECT_EQ(device != 0, row.openDevice);
  if (device != 0) {
    // Reached only with an open device, so the exclusive flag has no effect in the OpenDevice row.
    EXPECT_EQ(devlibAcquireExclusiveAccess(device, 12000) == 0, row.exclusive);
    devlibCloseDevice(device);
  }

  for (const char* child : {"DAQX SIM 1", "Drell SIM 1", "Serial SIM 1"}) {
    SCOPED_TRACE(child);
    ReadLog& log = NewLog();
    const XelbHandle stream = OpenStream(child, &log);
    // Streams are opened by name from the library, not through the device above, so they must open
    // even where opendevice fails.
    EXPECT_EQ(stream != 0, row.openStream);
    if (stream == 0) continue;
    const Bytes packet = makePacket(0x41, 1, {0x22});
    // Five bytes are the whole packet: a four-byte header and the command 0x22.
    EXPECT_EQ(devlibWriteDeviceStream(stream, packet.data(), 5) == 0, row.write);
    if (row.write) {
      EXPECT_TRUE(log.WaitForReads(1));
    }
    // Closing before the count means that an answer delivered at any time while the stream was
    // open is counted.
    devlibCloseDeviceStream(stream);
    if (!row.write) {
      EXPECT_EQ(log.Count(), 0u);  // a failed write is never answered
    }
  }
}

// Each word fails its own call and leaves the others working, except init, which leaves nothing to
// call. In Several, the blanks around "write" are ignored and "unknown" changes nothing, so just
// write and exclusive fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailTest,
    ::testing::Values(FailRow{"None", "", true, true, true, true, true},
                      FailRow{"Init", "init", false, false, false, false, false},
                      FailRow{"Exclusive", "exclusive", true, true, false, true, true},
                      FailRow{"OpenDevice", "opendevice", true, false, false, true, true},
                      FailRow{"OpenStream", "openstream", true, true, true, false, true},
                      FailRow{"Write", "write", true, true, true, true, false},
                      FailRow{"Several", " write , exclusive,unknown", true, true, false, true, false}),
    [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

}  // namespace
