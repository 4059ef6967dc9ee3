// GDeviceIO: the device lock (thread- and process-affine), open and close,
// and the buffered write path with its drain thread.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/devices_support.h"
#include "framework/gdeviceio.h"

namespace {

using devtest::Pattern;
using devtest::WaitFor;

// A device whose device-level operations only record what reaches them.
class RecordingDevice : public GDeviceIO {
 public:
  explicit RecordingDevice(const GPortRef* ref) : GDeviceIO(ref) {}
  ~RecordingDevice() override {
    if (IsOpen()) {
      Close();
    }
  }

  int32_t OSOpen(const GPortRef* /*ref*/) override {
    openCalls.fetch_add(1);
    return openResult;
  }
  int32_t OSClose() override {
    closeCalls.fetch_add(1);
    return 0;
  }
  int32_t OSWrite(const uint8_t* bytes, int32_t* count) override {
    std::lock_guard<std::mutex> lock(mutex);
    direct.insert(direct.end(), bytes, bytes + *count);
    return 0;
  }
  int32_t OSWriteRaw(const uint8_t* bytes, int32_t* count, uint32_t /*cancelGeneration*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    drained.emplace_back(bytes, bytes + *count);
    return 0;
  }
  int32_t UpdateReadyState() override {
    if (holdNotReady.load()) {
      isReady.store(false);
      return 0;
    }
    return GDeviceIO::UpdateReadyState();
  }

  std::vector<uint8_t> Direct() {
    std::lock_guard<std::mutex> lock(mutex);
    return direct;
  }
  std::vector<std::vector<uint8_t>> Drained() {
    std::lock_guard<std::mutex> lock(mutex);
    return drained;
  }
  size_t DrainedTotal() {
    size_t total = 0;
    for (const auto& chunk : Drained()) {
      total += chunk.size();
    }
    return total;
  }
  bool Owns() const { return ownsDevice; }

  int32_t openResult = 0;
  std::atomic<int> openCalls{0};
  std::atomic<int> closeCalls{0};
  std::atomic<bool> holdNotReady{false};

 private:
  std::mutex mutex;
  std::vector<uint8_t> direct;
  std::vector<std::vector<uint8_t>> drained;
};

class DeviceIOTest : public testing::Test {
 protected:
  GPortRef ref = devtest::TestPortRef(40000, "base");
};

TEST_F(DeviceIOTest, UnbufferedWritesGoStraightToTheDevice) {
  RecordingDevice device(&ref);
  ASSERT_TRUE(device.Owns());
  ASSERT_EQ(device.Open(&ref), 0);
  EXPECT_TRUE(device.IsOpen());

  const uint8_t bytes[] = {1, 2, 3, 4};
  int32_t count = 4;
  EXPECT_EQ(device.Write(bytes, &count), 0);
  count = 2;
  EXPECT_EQ(device.QueueWrite(bytes, &count), 0);  // no buffer: QueueWrite is Write
  EXPECT_EQ(device.WriteString("xyz"), 0);          // the terminator is not sent
  EXPECT_EQ(device.Direct(), (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 'x', 'y', 'z'}));
  EXPECT_TRUE(device.Drained().empty());

  EXPECT_EQ(device.Close(), 0);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.closeCalls.load(), 1);
}

TEST_F(DeviceIOTest, QueueWriteFailsWhileTheBufferedDeviceIsClosed) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  const uint8_t bytes[] = {9, 9, 9};
  int32_t count = 3;
  EXPECT_EQ(device.QueueWrite(bytes, &count), -1);  // before Open

  ASSERT_EQ(device.Open(&ref), 0);
  ASSERT_EQ(device.Close(), 0);
  EXPECT_EQ(device.QueueWrite(bytes, &count), -1);  // after Close
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(device.Drained().empty());
  EXPECT_TRUE(device.Direct().empty());
}

TEST_F(DeviceIOTest, DrainSendsQueuedBytesAtMostTenThousandPerPass) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  ASSERT_EQ(device.Open(&ref), 0);

  const std::vector<uint8_t> data = Pattern(25000, 7);
  int32_t count = static_cast<int32_t>(data.size());
  ASSERT_EQ(device.QueueWrite(data.data(), &count), 0);
  EXPECT_EQ(count, 25000);  // left unchanged

  ASSERT_TRUE(WaitFor([&] { return device.DrainedTotal() >= data.size(); }, 5000));
  std::vector<uint8_t> joined;
  std::vector<size_t> sizes;
  for (const auto& chunk : device.Drained()) {
    sizes.push_back(chunk.size());
    joined.insert(joined.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10000, 10000, 5000}));
  EXPECT_EQ(joined, data);
  EXPECT_TRUE(device.Direct().empty());
}

TEST_F(DeviceIOTest, NothingDrainsWhileNotReadyAndClearIODiscardsTheQueue) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  device.holdNotReady.store(true);
  ASSERT_EQ(device.Open(&ref), 0);

  const std::vector<uint8_t> stale = Pattern(300, 1);
  int32_t count = static_cast<int32_t>(stale.size());
  ASSERT_EQ(device.QueueWrite(stale.data(), &count), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several drain passes
  EXPECT_TRUE(device.Drained().empty());

  EXPECT_EQ(device.ClearIO(), -1);  // the base device-level clear reports -1 ...
  device.holdNotReady.store(false);
  const uint8_t fresh[] = {0xAA, 0xBB};
  count = 2;
  ASSERT_EQ(device.QueueWrite(fresh, &count), 0);
  ASSERT_TRUE(WaitFor([&] { return device.DrainedTotal() >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(device.Drained().size(), 1u);  // ... yet the queue was emptied
  EXPECT_EQ(device.Drained()[0], (std::vector<uint8_t>{0xAA, 0xBB}));
}

// A whole write that does not fit beside what waits is refused and leaves the
// queue as it was: what drains later is every accepted write, whole, in order.
TEST_F(DeviceIOTest, QueueWriteWholeRefusesWhatDoesNotFitAndKeepsTheRest) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  const uint8_t one[] = {1};
  EXPECT_EQ(device.QueueWriteWhole(one, 1), -1);  // before Open

  device.holdNotReady.store(true);
  ASSERT_EQ(device.Open(&ref), 0);
  const std::vector<uint8_t> first = Pattern(GDeviceIO::kWriteBufferCapacity - 10, 3);
  ASSERT_EQ(device.QueueWriteWhole(first.data(), static_cast<int32_t>(first.size())), 0);
  const std::vector<uint8_t> tooBig = Pattern(11, 200);
  EXPECT_EQ(device.QueueWriteWhole(tooBig.data(), 11), GDeviceIO::kQueueFull);
  const std::vector<uint8_t> fits = Pattern(9, 100);
  ASSERT_EQ(device.QueueWriteWhole(fits.data(), 9), 0);
  EXPECT_EQ(device.QueueWriteWhole(fits.data(), 2), GDeviceIO::kQueueFull);

  // Ready again; the last byte that fits wakes the drain.
  device.holdNotReady.store(false);
  ASSERT_EQ(device.QueueWriteWhole(one, 1), 0);
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), fits.begin(), fits.end());
  expected.push_back(1);
  ASSERT_TRUE(WaitFor([&] { return device.DrainedTotal() >= expected.size(); }, 5000));
  std::vector<uint8_t> joined;
  for (const auto& chunk : device.Drained()) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, expected);

  ASSERT_EQ(device.Close(), 0);
  EXPECT_EQ(device.QueueWriteWhole(one, 1), -1);  // after Close
}

// A device whose peer never reads: a drained write waits until the cancel
// generation moves past the one it was given (bounded, so a missed cancel
// shows as a write that waited out instead of a hung test). When armed, the
// drain's next reading of the generation waits until a clear or close has
// cancelled, then reads: the latest a cancel can land before the drain looks
// for a pending clear or close.
class StallingDevice : public GDeviceIO {
 public:
  explicit StallingDevice(const GPortRef* ref) : GDeviceIO(ref) {}
  ~StallingDevice() override {
    if (IsOpen()) {
      Close();
    }
  }
  void OSCancelWrite() override { generation.fetch_add(1); }
  uint32_t OSCancelGeneration() override {
    if (armed.exchange(false)) {
      const uint32_t before = generation.load();
      inDrainPass.store(true);
      WaitFor([&] { return generation.load() != before; }, kStallLimitMs);
    }
    return generation.load();
  }
  int32_t OSWriteRaw(const uint8_t* /*bytes*/, int32_t* count, uint32_t given) override {
    writes.fetch_add(1);
    if (!WaitFor([&] { return generation.load() != given; }, kStallLimitMs)) {
      waitedOut.store(true);
    }
    *count = 0;
    return -1;
  }

  static constexpr int kStallLimitMs = 10000;
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> inDrainPass{false};
  std::atomic<int> writes{0};
  std::atomic<bool> waitedOut{false};
};

// A clear or a close that cancels just as a drain pass starts is never
// missed: the pass sends nothing, and neither waits for the peer.
TEST_F(DeviceIOTest, ACancelAsADrainPassStartsIsNeverMissed) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "Close" : "ClearIO");
    StallingDevice device(&ref);
    device.SetBufferedWrite(true);
    ASSERT_EQ(device.Open(&ref), 0);
    device.armed.store(true);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(device.QueueWriteWhole(bytes, 3), 0);
    ASSERT_TRUE(WaitFor([&] { return device.inDrainPass.load(); }, 10000));
    if (closing) {
      EXPECT_EQ(device.Close(), 0);
    } else {
      device.ClearIO();
    }
    EXPECT_EQ(device.writes.load(), 0);
    EXPECT_FALSE(device.waitedOut.load());
    if (!closing) {
      // The device goes on: a later write is handed over (and cancelled by
      // the Close below, not waited out).
      ASSERT_EQ(device.QueueWriteWhole(bytes, 3), 0);
      ASSERT_TRUE(WaitFor([&] { return device.writes.load() == 1; }, 10000));
      EXPECT_EQ(device.Close(), 0);
      EXPECT_FALSE(device.waitedOut.load());
    }
  }
}

TEST_F(DeviceIOTest, FailedDeviceLevelOpenCreatesNothingAndDoesNotClose) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  device.openResult = -7;
  EXPECT_EQ(device.Open(&ref), -7);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.closeCalls.load(), 0);
  const uint8_t byte = 1;
  int32_t count = 1;
  EXPECT_EQ(device.QueueWrite(&byte, &count), -1);  // no buffer was made
}

TEST_F(DeviceIOTest, OpenWhileOpenReopensTheDeviceButKeepsOneBuffer) {
  RecordingDevice device(&ref);
  device.SetBufferedWrite(true);
  ASSERT_EQ(device.Open(&ref), 0);
  ASSERT_EQ(device.Open(&ref), 0);
  EXPECT_EQ(device.openCalls.load(), 2);

  const std::vector<uint8_t> data = Pattern(100, 3);
  int32_t count = 100;
  ASSERT_EQ(device.QueueWrite(data.data(), &count), 0);
  ASSERT_TRUE(WaitFor([&] { return device.DrainedTotal() >= 100; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(device.DrainedTotal(), 100u);
  // A second buffer or thread would be leaked here (LeakSanitizer).
}

// A public operation on a thread other than the constructing one.
struct ForeignCall {
  const char* name;
  std::function<int32_t(RecordingDevice&)> call;
};

void PrintTo(const ForeignCall& call, std::ostream* os) { *os << call.name; }

class ForeignThreadTest : public DeviceIOTest, public testing::WithParamInterface<ForeignCall> {};

TEST_P(ForeignThreadTest, AssertsAndDoesNothing) {
  RecordingDevice device(&ref);
  ASSERT_EQ(device.Open(&ref), 0);
  const int opensBefore = device.openCalls.load();

  testing::internal::CaptureStderr();
  int32_t result = 12345;
  std::thread foreign([&] { result = GetParam().call(device); });
  foreign.join();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(result, 0);
  EXPECT_NE(err.find("Assertion failed: gdeviceio("), std::string::npos) << err;
  EXPECT_NE(err.find(" Attempt lock FAILED.\n"), std::string::npos) << err;
  EXPECT_TRUE(device.IsOpen());
  EXPECT_EQ(device.openCalls.load(), opensBefore);
  EXPECT_EQ(device.closeCalls.load(), 0);
  EXPECT_TRUE(device.Direct().empty());
}

const uint8_t kForeignBytes[] = {5, 6, 7};

INSTANTIATE_TEST_SUITE_P(
    PublicOperations, ForeignThreadTest,
    testing::Values(ForeignCall{"Open", [](RecordingDevice& d) { return d.Open(nullptr); }},
                    ForeignCall{"Close", [](RecordingDevice& d) { return d.Close(); }},
                    ForeignCall{"Write",
                                [](RecordingDevice& d) {
                                  int32_t count = 3;
                                  return d.Write(kForeignBytes, &count);
                                }},
                    ForeignCall{"QueueWriteUnbuffered",
                                [](RecordingDevice& d) {
                                  int32_t count = 3;
                                  return d.QueueWrite(kForeignBytes, &count);
                                }},
                    ForeignCall{"WriteString", [](RecordingDevice& d) { return d.WriteString("ab"); }},
                    ForeignCall{"ClearIO", [](RecordingDevice& d) { return d.ClearIO(); }},
                    ForeignCall{"Control", [](RecordingDevice& d) { return d.Control(); }},
                    ForeignCall{"ControlArgs",
                                [](RecordingDevice& d) { return d.ControlArgs(1, 2, 3); }}),
    [](const testing::TestParamInfo<ForeignCall>& info) { return std::string(info.param.name); });

TEST_F(DeviceIOTest, LockNameIgnoresBackslashesSoBothSpellingsShareThePort) {
  const GPortRef withSlashes = devtest::TestPortRef(40001, "a\\b\\c");
  const GPortRef plain = devtest::TestPortRef(40001, "abc");
  RecordingDevice owner(&withSlashes);
  ASSERT_TRUE(owner.Owns());

  std::atomic<bool> otherOwns{true};
  std::atomic<int32_t> otherOpen{99};
  std::atomic<int> otherOpenCalls{-1};
  testing::internal::CaptureStderr();
  std::thread other([&] {
    RecordingDevice second(&plain);
    otherOwns.store(second.Owns());
    otherOpen.store(second.Open(&plain));
    otherOpenCalls.store(second.openCalls.load());
  });
  other.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(otherOwns.load());
  EXPECT_EQ(otherOpen.load(), 0);
  EXPECT_EQ(otherOpenCalls.load(), 0);
  EXPECT_NE(err.find("Assertion failed: gdeviceio("), std::string::npos) << err;
}

// A device that never owned its port must not keep the lock when a public
// call happens to get it after the owner is gone.
TEST_F(DeviceIOTest, NonOwnerDoesNotKeepTheLockItGetsLater) {
  auto owner = std::make_unique<RecordingDevice>(&ref);
  ASSERT_TRUE(owner->Owns());

  std::promise<bool> constructed;
  std::promise<void> ownerGone;
  std::promise<int32_t> opened;
  std::promise<void> finish;
  std::thread other([&] {
    RecordingDevice nonOwner(&ref);
    constructed.set_value(nonOwner.Owns());
    ownerGone.get_future().wait();
    opened.set_value(nonOwner.Open(&ref));  // takes the free lock, must give it back
    finish.get_future().wait();             // stays alive: an ended holder would abandon it
  });
  EXPECT_FALSE(constructed.get_future().get());
  owner.reset();
  testing::internal::CaptureStderr();
  ownerGone.set_value();
  EXPECT_EQ(opened.get_future().get(), 0);
  testing::internal::GetCapturedStderr();

  RecordingDevice next(&ref);  // the lock is free again for a new owner
  EXPECT_TRUE(next.Owns());
  EXPECT_EQ(next.Open(&ref), 0);
  EXPECT_EQ(next.openCalls.load(), 1);
  finish.set_value();
  other.join();
}

// Exit codes of the child in the cross-process test.
enum ChildResult { kChildOk = 0, kChildOwned = 10, kChildOpened = 11, kChildWrote = 12 };

TEST_F(DeviceIOTest, DeviceInAnotherProcessDoesNotOwnThePort) {
  RecordingDevice owner(&ref);
  ASSERT_TRUE(owner.Owns());
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the calling thread exists here; stay away from gtest.
    int code = kChildOk;
    {
      RecordingDevice other(&ref);
      const uint8_t byte = 1;
      int32_t count = 1;
      if (other.Owns()) {
        code = kChildOwned;
      } else if (other.Open(&ref) != 0 || other.IsOpen() || other.openCalls.load() != 0) {
        code = kChildOpened;
      } else if (other.Write(&byte, &count) != 0 || !other.Direct().empty()) {
        code = kChildWrote;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
  EXPECT_EQ(owner.Open(&ref), 0);  // the owner keeps the port
  EXPECT_TRUE(owner.IsOpen());
}

// A device whose peer takes at most `takes` bytes per send at once
// (OSWriteNow), the rest through the drain (OSWriteRaw); both recorded in
// one log in the order they were handed out.
class TakingDevice : public GDeviceIO {
 public:
  TakingDevice(const GPortRef* ref, int32_t takes) : GDeviceIO(ref), takes(takes) {}
  ~TakingDevice() override {
    if (IsOpen()) {
      Close();
    }
  }
  int32_t OSWriteNow(const uint8_t* bytes, int32_t* count) override {
    std::lock_guard<std::mutex> lock(mutex);
    const int32_t sent = std::min(*count, takes);
    handedOut.emplace_back(bytes, bytes + sent);
    const bool all = sent == *count;
    *count = sent;
    return all ? 0 : -1;
  }
  int32_t OSWriteRaw(const uint8_t* bytes, int32_t* count, uint32_t /*cancelGeneration*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    handedOut.emplace_back(bytes, bytes + *count);
    return 0;
  }
  std::vector<std::vector<uint8_t>> HandedOut() {
    std::lock_guard<std::mutex> lock(mutex);
    return handedOut;
  }
  std::vector<uint8_t> Stream() {
    std::vector<uint8_t> all;
    for (const auto& piece : HandedOut()) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  }

 private:
  const int32_t takes;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> handedOut;
};

// Whatever part of a packet the peer does not take at once stays first in
// the buffer: sends from two threads, with a peer that takes 3 bytes at a
// time or all at once, arrive whole and in each sender's order.
TEST_F(DeviceIOTest, SendsMadeAtOnceKeepEveryPacketWholeAndInOrder) {
  for (const int32_t takes : {3, 64, 100000}) {
    SCOPED_TRACE(takes);
    TakingDevice device(&ref, takes);
    device.SetBufferedWrite(true);
    ASSERT_EQ(device.Open(&ref), 0);
    ASSERT_TRUE(WaitFor([&] { return device.IsReady(); }, 5000));

    constexpr int kSenders = 2;
    constexpr int kPackets = 300;
    constexpr int kSize = 21;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&device, s] {
        for (int p = 0; p < kPackets; ++p) {
          std::vector<uint8_t> packet(kSize, static_cast<uint8_t>(p));
          packet[0] = static_cast<uint8_t>(s);
          ASSERT_EQ(device.QueueWriteWhole(packet.data(), kSize), 0);
        }
      });
    }
    for (auto& t : senders) t.join();
    const size_t expected = static_cast<size_t>(kSenders) * kPackets * kSize;
    ASSERT_TRUE(WaitFor([&] { return device.Stream().size() >= expected; }, 5000));
    const std::vector<uint8_t> got = device.Stream();
    ASSERT_EQ(got.size(), expected);
    std::vector<int> next(kSenders, 0);
    for (size_t at = 0; at < got.size(); at += kSize) {
      const int s = got[at];
      ASSERT_LT(s, kSenders);
      for (size_t i = 1; i < kSize; ++i) {
        ASSERT_EQ(got[at + i], static_cast<uint8_t>(next[static_cast<size_t>(s)])) << at;
      }
      ++next[static_cast<size_t>(s)];
    }
    EXPECT_EQ(next, std::vector<int>(kSenders, kPackets));
    EXPECT_EQ(device.Close(), 0);
  }
}

}  // namespace
