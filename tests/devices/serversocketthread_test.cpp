// The server socket's receive thread over real loopback sockets: the level
// and stack it runs with, and a close that outlasts its bounded wait, which
// leaves the socket state to the thread instead of waiting for it.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devices/devices_support.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthread.h"

namespace {

using devtest::ConnectLoopback;
using devtest::WaitFor;

constexpr int kWaitMs = 5000;
// How long a held input-end handler waits for its release at most: far past
// any wait of the device, so that only the test's release ends it.
constexpr auto kHoldLimit = std::chrono::seconds(60);

class ReceiveThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    port = devtest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ref = devtest::TestPortRef(port, "receivethread");
  }

  uint16_t port = 0;
  GPortRef ref;
};

// What the read callback saw of the thread it runs on.
struct ThreadSeen {
  std::atomic<int32_t> level{-1};
  std::atomic<size_t> stackBytes{0};
};

int32_t RecordThread(const uint8_t* /*bytes*/, int32_t count, void* context) {
  auto* seen = static_cast<ThreadSeen*>(context);
  pthread_attr_t attributes;
  size_t bytes = 1;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
  }
  seen->level.store(GetCurrentThreadLevel());
  seen->stackBytes.store(bytes);
  return count;
}

// The thread starts time critical, whatever level the device was given, on
// a 1 MB stack rather than the system's default (the C library may hand it a
// cached stack somewhat larger, never four times as large).
TEST_F(ReceiveThreadTest, RunsTimeCriticalOnAStackOfItsOwnSize) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  size_t defaultBytes = 0;
  pthread_attr_getstacksize(&defaults, &defaultBytes);
  pthread_attr_destroy(&defaults);
  ASSERT_GE(defaultBytes, 4u * 1024u * 1024u) << "the default stack would not tell them apart";

  ThreadSeen seen;
  auto device = std::make_unique<GServerSocketDevice>(&ref);
  device->SetReadCallback(&RecordThread, &seen);
  device->SetPriorityLevel(1);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectLoopback(port, kWaitMs);
  ASSERT_GE(host, 0);
  const uint8_t byte = 7;
  ASSERT_TRUE(devtest::SendAll(host, &byte, 1));
  ASSERT_TRUE(WaitFor([&] { return seen.stackBytes.load() != 0; }, kWaitMs));
  device.reset();
  close(host);

  EXPECT_EQ(seen.level.load(), 4);
  EXPECT_GE(seen.stackBytes.load(), 1024u * 1024u);
  EXPECT_LT(seen.stackBytes.load(), defaultBytes);
}

// An input-end handler that keeps the receive thread until the test lets it
// go (it ignores the close, as a faulty owner would).
struct HeldHandler {
  std::atomic<pid_t> threadId{0};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
};
HeldHandler held;

void HoldInputEnd(void* /*context*/, bool /*hostReset*/) {
  held.threadId.store(gettid());
  const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
  while (!held.release.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held.returned.store(true);
}

int32_t CountBytes(const uint8_t* /*bytes*/, int32_t count, void* context) {
  static_cast<std::atomic<int32_t>*>(context)->fetch_add(1);
  return count;
}

// The close gives up on a thread that does not end within its wait, and the
// device can still be destroyed at once: the thread keeps the socket state
// (and its own thread object) and frees both when it ends. The sanitizers
// check that nothing is touched after it is freed, and that nothing leaks.
TEST_F(ReceiveThreadTest, CloseThatOutlastsItsWaitLeavesTheStateToTheThread) {
  std::atomic<int32_t> calls{0};
  auto device = std::make_unique<GServerSocketDevice>(&ref);
  device->SetReadCallback(&CountBytes, &calls);
  device->SetInputEndedHandler(&HoldInputEnd);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectLoopback(port, kWaitMs);
  ASSERT_GE(host, 0);
  close(host);  // the host's end: the thread enters the handler and stays
  ASSERT_TRUE(WaitFor([] { return held.threadId.load() != 0; }, kWaitMs));

  testing::internal::CaptureStderr();
  const int32_t closed = device->Close();
  device.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed, -1);
  EXPECT_NE(err.find("\nError closing socket device.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nReceive thread still running; its socket state is left to it.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(held.returned.load());  // the destruction did not wait for the thread

  held.release.store(true);
  const std::string task = "/proc/self/task/" + std::to_string(held.threadId.load());
  EXPECT_TRUE(WaitFor([&] { return access(task.c_str(), F_OK) != 0; }, kWaitMs))
      << "the receive thread did not end";
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
