// The host session and the close-all of the device table.
#include "protocol/hostsession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hostlink/hostconnection.h"
#include "hostlink/hostoptions.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "support/fakedevlib.h"
#include "support/freeport.h"

namespace {

using testing::ElementsAre;

constexpr uint32_t kControllerHandle = 0x11223344;

DeviceTableEntry child(uint32_t handle, int32_t type, uint32_t stream) {
  DeviceTableEntry entry{};
  entry.handle = handle;
  entry.deviceType = type;
  entry.writeContext = stream;
  return entry;
}

class HostSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedStateInit());
    fakeDevlibStart();
    HostOptions options;  // a server of the test's own
    options.port = testFreePort();
    ASSERT_NE(options.port, 0);
    hostOptionsSet(options);
  }
  void TearDown() override {
    daqClose();
    hostOptionsSet(HostOptions());
  }

  // The Controller (with the DAQX stream open) and two children.
  void fillTable() {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(daqOpen());
    testing::internal::GetCapturedStderr();
    DeviceTableEntry controller{};
    controller.handle = kControllerHandle;
    controller.isController = 1;
    controller.deviceType = 5;
    ASSERT_TRUE(deviceTableAdd(controller));
    ASSERT_TRUE(deviceTableAdd(child(0x101, 3, 201)));
    ASSERT_TRUE(deviceTableAdd(child(0x102, 9, 202)));
    fakeDevlib().calls.clear();
  }
};

TEST_F(HostSessionTest, OpenRefusedWhileServerNotListening) {
  ASSERT_FALSE(hostConnectionIsOpen());
  EXPECT_FALSE(hostSessionOpen());
  EXPECT_FALSE(hostSessionIsOpen());
}

TEST_F(HostSessionTest, OpenAndCloseFollowTheListeningServer) {
  ASSERT_TRUE(hostConnectionOpen());
  EXPECT_TRUE(hostSessionOpen());
  EXPECT_TRUE(hostSessionIsOpen());
  EXPECT_TRUE(hostSessionOpen()) << "a second open does nothing";
  EXPECT_TRUE(hostSessionClose());
  EXPECT_FALSE(hostSessionIsOpen());
  hostConnectionClose();
}

TEST_F(HostSessionTest, CloseClosesEveryEndpointOnceAndEmptiesTable) {
  fillTable();
  ASSERT_TRUE(sessionFlagSet(true));
  EXPECT_TRUE(hostSessionClose());
  // daqClose once for the Controller (its stream, then its device), then
  // each child's stream, in table order.
  EXPECT_THAT(fakeDevlib().calls,
              ElementsAre("closeStream 77", "closeDevice 55", "closeStream 201", "closeStream 202"));
  EXPECT_FALSE(daqIsOpen());
  EXPECT_EQ(deviceTableCount(), 0u);
  EXPECT_EQ(deviceTableControllerHandle(), 0u);
  EXPECT_FALSE(hostSessionIsOpen());

  // Closed already: nothing happens, not even the close-all.
  ASSERT_TRUE(deviceTableAdd(child(0x103, 8, 203)));
  EXPECT_TRUE(hostSessionClose());
  EXPECT_EQ(deviceTableCount(), 1u);
  EXPECT_EQ(fakeDevlib().calls.size(), 4u);
}

TEST_F(HostSessionTest, CloseAllOnEmptyTableClosesNothing) {
  EXPECT_TRUE(deviceTableCloseAll());
  EXPECT_TRUE(fakeDevlib().calls.empty());
}

TEST_F(HostSessionTest, ChildWithoutStreamIsDroppedWithoutClose) {
  ASSERT_TRUE(deviceTableAdd(child(0x104, 2, 0)));
  EXPECT_TRUE(deviceTableCloseAll());
  EXPECT_TRUE(fakeDevlib().calls.empty());
  EXPECT_EQ(deviceTableCount(), 0u);
}

// The lock is lost in the middle of a close-all (another thread takes it
// while the first child's stream closes, and keeps it past 1000 ms). The
// entries still listed must have open streams, so a later close-all closes
// every stream exactly once.
TEST_F(HostSessionTest, CloseAllInterruptedByLockNeverClosesTwice) {
  fillTable();
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder;
  fakeDevlib().onCall = [&](const std::string& call) {
    if (call != "closeStream 201" || holder.joinable()) return;
    holder = std::thread([&] {
      if (!managerStateLock(kManagerStateTimeoutMs)) return;
      held = true;
      for (int i = 0; i < 1000 && !release; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      managerStateUnlock();
    });
    for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };

  EXPECT_FALSE(deviceTableCloseAll());
  ASSERT_TRUE(held.load());
  release = true;
  holder.join();
  fakeDevlib().onCall = nullptr;

  // Only the child whose stream is still open is listed.
  ASSERT_EQ(deviceTableCount(), 1u);
  DeviceTableEntry left{};
  ASSERT_TRUE(deviceTableGetAt(0, &left));
  EXPECT_EQ(left.handle, 0x102u);

  EXPECT_TRUE(deviceTableCloseAll());
  EXPECT_EQ(deviceTableCount(), 0u);
  for (const char* call : {"closeStream 77", "closeDevice 55", "closeStream 201", "closeStream 202"}) {
    EXPECT_EQ(fakeCallCount(call), 1) << call;
  }
}

}  // namespace
