// Stream delivery of the simulated library: callbacks on library threads,
// none after close, closing and writing from inside a callback, shutdown
// closing what is open, two opens of one device, serial echo and the sensor
// children's reports.
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "simtest_support.h"

namespace {

using StreamsTest = SimTest;

TEST_F(StreamsTest, ReadsArriveOnALibraryThreadNeverInsideTheWrite) {
  ASSERT_NE(Start(), 0u);
  ReadLog& log = NewLog();
  const XelbHandle stream = OpenStream("Serial SIM 1", &log);
  ASSERT_NE(stream, 0u);
  const uint8_t bytes[3] = {7, 8, 9};
  ASSERT_EQ(devlibWriteDeviceStream(stream, bytes, 3), 0);
  ASSERT_TRUE(log.WaitForReads(1));
  devlibCloseDeviceStream(stream);
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
}

TEST_F(StreamsTest, SerialChildrenEchoEveryWriteAsOneRead) {
  setenv("XELBSIM_DEVICES", "8:S8,9:S9,11:S11", 1);
  ASSERT_NE(Start(), 0u);
  for (const char* name : {"S8", "S9", "S11"}) {
    SCOPED_TRACE(name);
    ReadLog& log = NewLog();
    const XelbHandle stream = OpenStream(name, &log);
    ASSERT_NE(stream, 0u);
    std::vector<Bytes> writes = {{}, {0x42}, Bytes(245), Bytes(255)};
    for (size_t i = 0; i < writes[2].size(); ++i) writes[2][i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < writes[3].size(); ++i) writes[3][i] = static_cast<uint8_t>(255 - i);
    for (const Bytes& write : writes) {
      ASSERT_EQ(devlibWriteDeviceStream(stream, write.data(), static_cast<uint32_t>(write.size())),
                0);
    }
    ASSERT_TRUE(log.WaitForReads(writes.size()));
    devlibCloseDeviceStream(stream);
    EXPECT_EQ(log.Reads(), writes);
  }
}

TEST_F(StreamsTest, NoReadAfterCloseHasReturned) {
  setenv("XELBSIM_HID_RATE", "2000", 1);
  ASSERT_NE(Start(), 0u);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ReadLog& log = NewLog();
    const XelbHandle stream = OpenStream("Drell SIM 1", &log);
    ASSERT_NE(stream, 0u);
    ASSERT_TRUE(log.WaitForReads(3));
    devlibCloseDeviceStream(stream);
    log.closed.store(true);
    const size_t atClose = log.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.lateReads.load(), 0);
    EXPECT_EQ(log.Count(), atClose);
  }
}

// A callback that is still running when close is called.
struct SlowReader {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
};

int32_t slowRead(const uint8_t*, uint32_t, uintptr_t context) {
  auto* reader = reinterpret_cast<SlowReader*>(context);
  if (reader->finished.load()) return 0;
  reader->inside.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reader->finished.store(true);
  return 0;
}

TEST_F(StreamsTest, CloseWaitsForTheCallbackInProgress) {
  ASSERT_NE(Start(), 0u);
  SlowReader reader;
  const XelbHandle stream = devlibOpenDeviceStream(library_, "Serial SIM 1", slowRead, 3,
                                                   reinterpret_cast<uintptr_t>(&reader));
  ScopedStream guard{stream};
  ASSERT_NE(stream, 0u);
  const uint8_t bytes[1] = {1};
  ASSERT_EQ(devlibWriteDeviceStream(stream, bytes, 1), 0);
  ASSERT_TRUE(waitUntil([&] { return reader.inside.load(); }));
  devlibCloseDeviceStream(stream);
  EXPECT_TRUE(reader.finished.load());
}

// A callback that calls back into the library: it writes what it read to a
// second stream and, once its own handle is known, closes its own stream.
struct ReentrantReader {
  std::atomic<XelbHandle> own{0};
  std::atomic<XelbHandle> other{0};
  std::atomic<int> reads{0};
  std::atomic<bool> closedItself{false};
  std::atomic<int> failedWrites{0};
};

int32_t reentrantRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  auto* reader = reinterpret_cast<ReentrantReader*>(context);
  reader->reads.fetch_add(1);
  if (devlibWriteDeviceStream(reader->other.load(), bytes, count) != 0) {
    reader->failedWrites.fetch_add(1);
  }
  const XelbHandle own = reader->own.load();
  if (own != 0 && !reader->closedItself.load()) {
    devlibCloseDeviceStream(own);
    reader->closedItself.store(true);
  }
  return 0;
}

TEST_F(StreamsTest, CallbackMayWriteElsewhereAndCloseItsOwnStream) {
  setenv("XELBSIM_HID_RATE", "1000", 1);
  ASSERT_NE(Start(), 0u);
  ReadLog& echoed = NewLog();
  ReentrantReader reader;
  reader.other.store(OpenStream("Serial SIM 1", &echoed));
  ASSERT_NE(reader.other.load(), 0u);
  const XelbHandle own = devlibOpenDeviceStream(library_, "Drell SIM 1", reentrantRead, 3,
                                                reinterpret_cast<uintptr_t>(&reader));
  ScopedStream guard{own};
  ASSERT_NE(own, 0u);
  reader.own.store(own);
  ASSERT_TRUE(waitUntil([&] { return reader.closedItself.load(); }));
  // Its measurements stop once it closed itself; what it wrote was echoed.
  const int settled = reader.reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reader.reads.load(), settled);
  EXPECT_EQ(reader.failedWrites.load(), 0);
  EXPECT_TRUE(echoed.WaitForReads(static_cast<size_t>(settled)));
  // The handle is gone; closing it again is harmless.
  const uint8_t bytes[1] = {1};
  EXPECT_NE(devlibWriteDeviceStream(own, bytes, 1), 0);
  devlibCloseDeviceStream(own);
  devlibCloseDeviceStream(reader.other.load());
}

TEST_F(StreamsTest, ShutdownClosesEveryOpenStream) {
  setenv("XELBSIM_HID_RATE", "1000", 1);
  setenv("XELBSIM_DAQ_RATE", "1000", 1);
  ASSERT_NE(Start(), 0u);
  ReadLog* logs[3] = {&NewLog(), &NewLog(), &NewLog()};
  ASSERT_NE(OpenStream("Drell SIM 1", logs[0]), 0u);
  ASSERT_NE(OpenStream("DAQX SIM 1", logs[1], 4), 0u);
  ASSERT_NE(OpenStream("Drell SIM 1", logs[2]), 0u);
  for (ReadLog* log : logs) ASSERT_TRUE(log->WaitForReads(2));
  devlibShutdown(library_);
  library_ = 0;
  size_t counts[3];
  for (int i = 0; i < 3; ++i) {
    logs[i]->closed.store(true);
    counts[i] = logs[i]->Count();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs[i]->lateReads.load(), 0);
    EXPECT_EQ(logs[i]->Count(), counts[i]);
  }
}

std::atomic<int> exitReads{0};
std::atomic<pid_t> deliveryThreads[2];  // one thread id per stream

int32_t countRead(const uint8_t*, uint32_t, uintptr_t context) {
  deliveryThreads[context].store(static_cast<pid_t>(syscall(SYS_gettid)));
  exitReads.fetch_add(1);
  return 0;
}

bool threadAlive(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Registered before the library loads, so it runs after the library's own
// exit handling: by then every stream thread must have ended.
void checkThreadsAtExit() {
  const bool ended = waitUntil(
      [] { return !threadAlive(deliveryThreads[0].load()) && !threadAlive(deliveryThreads[1].load()); },
      1000);
  std::_Exit(ended ? 0 : 4);
}

// A program that ends with streams still delivering: the library stops and
// joins them as it is unloaded, and the process ends normally.
TEST_F(StreamsTest, ProgramEndingWithOpenStreamsStopsTheirThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("XELBSIM_HID_RATE", "1000", 1);
  setenv("XELBSIM_DAQ_RATE", "1000", 1);
  EXPECT_EXIT(
      {
        std::atexit(checkThreadsAtExit);
        const XelbHandle library = devlibInit();
        devlibOpenDeviceStream(library, "Drell SIM 1", countRead, 3, 0);
        devlibOpenDeviceStream(library, "DAQX SIM 1", countRead, 4, 1);
        waitUntil([] { return deliveryThreads[0].load() != 0 && deliveryThreads[1].load() != 0; });
        std::exit(threadAlive(deliveryThreads[0].load()) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StreamsTest, TwoOpensOfOneDeviceAreSeparateStreams) {
  setenv("XELBSIM_HID_RATE", "0", 1);
  ASSERT_NE(Start(), 0u);
  ReadLog& first = NewLog();
  ReadLog& second = NewLog();
  const XelbHandle a = OpenStream("Serial SIM 1", &first);
  const XelbHandle b = OpenStream("Serial SIM 1", &second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  const uint8_t toA[2] = {0xA, 0xA};
  const uint8_t toB[3] = {0xB, 0xB, 0xB};
  ASSERT_EQ(devlibWriteDeviceStream(a, toA, 2), 0);
  ASSERT_EQ(devlibWriteDeviceStream(b, toB, 3), 0);
  ASSERT_TRUE(first.WaitForReads(1));
  ASSERT_TRUE(second.WaitForReads(1));
  devlibCloseDeviceStream(a);
  // The other open still works after the first closed.
  ASSERT_EQ(devlibWriteDeviceStream(b, toA, 2), 0);
  ASSERT_TRUE(second.WaitForReads(2));
  EXPECT_EQ(first.Reads(), (std::vector<Bytes>{{0xA, 0xA}}));
  EXPECT_EQ(second.Reads(), (std::vector<Bytes>{{0xB, 0xB, 0xB}, {0xA, 0xA}}));

  // Each open of a sensor child has its own first (init) response.
  ReadLog& hidA = NewLog();
  ReadLog& hidB = NewLog();
  const XelbHandle ha = OpenStream("Drell SIM 1", &hidA);
  const uint8_t request[1] = {0x01};
  ASSERT_EQ(devlibWriteDeviceStream(ha, request, 1), 0);
  ASSERT_EQ(devlibWriteDeviceStream(ha, request, 1), 0);
  ASSERT_TRUE(hidA.WaitForReads(2));
  const XelbHandle hb = OpenStream("Drell SIM 1", &hidB);
  ASSERT_EQ(devlibWriteDeviceStream(hb, request, 1), 0);
  ASSERT_TRUE(hidB.WaitForReads(1));
  devlibCloseDeviceStream(ha);
  devlibCloseDeviceStream(hb);
  devlibCloseDeviceStream(b);
  EXPECT_EQ(hidA.Reads()[0][0], 0x81);
  EXPECT_EQ(hidA.Reads()[1][0], 0x41);
  EXPECT_EQ(hidB.Reads()[0][0], 0x81);
}

TEST_F(StreamsTest, SensorChildAnswersEachWriteWithOneResponseReport) {
  setenv("XELBSIM_HID_RATE", "0", 1);  // responses only
  setenv("XELBSIM_DEVICES", "2:H2,3:H3,4:H4", 1);
  ASSERT_NE(Start(), 0u);
  for (const char* name : {"H2", "H3", "H4"}) {
    SCOPED_TRACE(name);
    ReadLog& log = NewLog();
    const XelbHandle stream = OpenStream(name, &log);
    ASSERT_NE(stream, 0u);
    const std::vector<Bytes> writes = {
        {0x12, 1, 2, 3, 4, 5, 6, 7}, {0xFF, 9, 8, 7, 6, 5, 4, 3}, {0x05}, {}, {0xC3, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    const std::vector<Bytes> expected = {
        {0x92, 1, 2, 3, 4, 5, 6, 7},  // first write since open: 0x80
        {0x7F, 9, 8, 7, 6, 5, 4, 3},  // later: 0x40 | low six bits
        {0x45, 0, 0, 0, 0, 0, 0, 0},  // short write: the rest is 0
        {0x40, 0, 0, 0, 0, 0, 0, 0},
        {0x43, 1, 2, 3, 4, 5, 6, 7}};  // long write: first 8 bytes
    for (const Bytes& write : writes) {
      ASSERT_EQ(devlibWriteDeviceStream(stream, write.data(), static_cast<uint32_t>(write.size())),
                0);
    }
    ASSERT_TRUE(log.WaitForReads(expected.size()));
    devlibCloseDeviceStream(stream);
    EXPECT_EQ(log.Reads(), expected);
  }
}

TEST_F(StreamsTest, SensorChildSendsMeasurementsFromOpen) {
  setenv("XELBSIM_HID_RATE", "200", 1);
  ASSERT_NE(Start(), 0u);
  ReadLog& log = NewLog();
  const XelbHandle stream = OpenStream("Drell SIM 1", &log);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(log.WaitForReads(5));
  devlibCloseDeviceStream(stream);
  const std::vector<Bytes> reads = log.Reads();
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(reads[i].size(), 8u);
    EXPECT_EQ(reads[i][0] & 0xC0, 0) << "a measurement, not a response";
    const uint32_t number = reads[i][1] | reads[i][2] << 8 | reads[i][3] << 16 |
                            static_cast<uint32_t>(reads[i][4]) << 24;
    EXPECT_EQ(number, i) << "one report each, in order, none lost";
  }
}

// A reader that holds its first read until released, then takes every read.
struct HeldReader {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  Bytes joined;
};

int32_t holdFirstRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  HeldReader* reader = reinterpret_cast<HeldReader*>(context);
  std::unique_lock<std::mutex> lock(reader->mutex);
  reader->joined.insert(reader->joined.end(), bytes, bytes + count);
  reader->changed.notify_all();
  reader->changed.wait(lock, [reader] { return reader->released; });
  return 0;
}

// The device takes no more writes while 256 kB of its output wait unread, so
// a caller that writes faster than it reads cannot grow the queue without
// bound; nothing is lost, and the writer goes on once the reader does.
TEST_F(StreamsTest, AWriterWaitsWhileTheDeviceOutputWaitsUnread) {
  constexpr int kBound = 256 * 1024;
  constexpr int kBlock = 255;
  constexpr int kWrites = 2 * kBound / kBlock;
  ASSERT_NE(Start(), 0u);
  HeldReader reader;
  const XelbHandle stream = devlibOpenDeviceStream(library_, "Serial SIM 1", holdFirstRead, 3,
                                                   reinterpret_cast<uintptr_t>(&reader));
  ASSERT_NE(stream, 0u);
  auto block = [](int i) {
    Bytes bytes(kBlock);
    for (int k = 0; k < kBlock; ++k) bytes[k] = static_cast<uint8_t>(i * 7 + k);
    return bytes;
  };
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      const Bytes bytes = block(i);
      if (devlibWriteDeviceStream(stream, bytes.data(), kBlock) != 0) return;
      written.fetch_add(1);
    }
  });
  // The writer gets as far as the bound (plus the read being held) and waits.
  const int reachable = kBound / kBlock;
  const int mostWhileHeld = reachable + 1024 / kBlock + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written.load() < reachable && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(written.load(), reachable);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for an overshoot to show
  EXPECT_LE(written.load(), mostWhileHeld);
  {
    std::lock_guard<std::mutex> lock(reader.mutex);
    reader.released = true;
  }
  reader.changed.notify_all();
  writer.join();
  EXPECT_EQ(written.load(), kWrites);
  Bytes expected;
  for (int i = 0; i < kWrites; ++i) {
    const Bytes bytes = block(i);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  {
    std::unique_lock<std::mutex> lock(reader.mutex);
    reader.changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return reader.joined.size() >= expected.size(); });
    EXPECT_TRUE(reader.joined == expected) << reader.joined.size() << " of " << expected.size()
                                           << " bytes echoed";
  }
  devlibCloseDeviceStream(stream);
}

}  // namespace
