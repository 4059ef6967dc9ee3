// The DAQX stream against the simulated device library, libxelb.so, loaded
// from the build folder: the device's INIT reply reaches the host unchanged,
// delivered on the library's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/devmgr.h"
#include "hostlink/hostconnection.h"
#include "device/daqiox.h"
#include "device/devlib.h"
#include "hostlink/packet.h"

namespace {

// The library's thread fills this while the test waits. The lock guards packets; count is atomic
// so the wait loop can poll it without the lock.
struct Received {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> packets;
  std::atomic<int> count{0};
};

// Raises count only after the packet is stored, so a non-zero count means packets has an entry.
void recordSend(const uint8_t* bytes, uint8_t count, void* context) {
  auto* received = static_cast<Received*>(context);
  std::lock_guard<std::mutex> guard(received->lock);
  received->packets.emplace_back(bytes, bytes + count);
  ++received->count;
}

TEST(DaqSimulated, InitReplyReachesHostUnchanged) {
  const char* dir = std::getenv("XELB_TEST_BINARY_DIR");
  if (dir == nullptr) GTEST_SKIP() << "XELB_TEST_BINARY_DIR not set (run through ctest)";
  const std::string library = std::string(dir) + "/libxelb.so";
  setenv("XELB_LIB", library.c_str(), 1);
  unsetenv("XELBSIM_FAIL");
  unsetenv("XELBSIM_DEVICES");
  const XelbHandle handle = devlibInit();
  if (handle == 0) GTEST_SKIP() << "no simulated library at " << library;
  // daqOpen takes no handle, so the handle is published here before the stream is opened.
  mgrLibraryHandle.store(handle);

  Received received;
  // Set before the stream opens, so that not even the earliest packet is missed.
  hostSetSendObserver(recordSend, &received);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(daqOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Successfully opened DAQX device stream "), std::string::npos) << err;

  // Byte 2 is the sequence, 7, which the reply must echo. Byte 3, the checksum, stays 0 until the
  // pattern is in place, because the sum depends on the bytes before it is stored.
  uint8_t init[wire::kInitRequestLength] = {0x40, wire::kInitRequestLength, 7, 0, wire::kCommandInit};
  std::memcpy(init + wire::kInitRequestPattern, wire::initSyncPattern, wire::kInitPatternLength);
  init[wire::kChecksum] = packetChecksum(init);
  ASSERT_EQ(daqWrite(init, sizeof init), sizeof init);

  // Waits at most 500 times 10 ms, 5 s, and stops at the first packet.
  for (int i = 0; i < 500 && received.count.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stream closes first, while the observer's pointer to the local received is still valid;
  // the library goes last.
  daqClose();
  hostSetSendObserver(nullptr, nullptr);
  devlibShutdown(handle);
  mgrLibraryHandle.store(0);

  std::lock_guard<std::mutex> guard(received.lock);
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(received.packets.empty()) << "no reply within 5 s";
  const std::vector<uint8_t>& reply = received.packets.front();
  ASSERT_EQ(reply.size(), static_cast<size_t>(wire::kInitReplyLength));
  EXPECT_EQ(reply[wire::kType], wire::kTypeInitReply);
  EXPECT_EQ(reply[wire::kCommand], wire::kCommandInit);
  EXPECT_EQ(reply[wire::kInitReplyRequestSequence], 7);
  EXPECT_EQ(reply[wire::kChecksum], packetChecksum(reply.data()));
  EXPECT_EQ(std::memcmp(reply.data() + wire::kInitReplyPattern, wire::initReplyPattern,
                        wire::kInitPatternLength),
            0);
}

}  // namespace
