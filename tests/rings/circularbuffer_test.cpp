// GCircularBuffer: a heap ring with an optional priority lock, handing bytes
// from one thread to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/gcircularbuffer.h"
#include "rings/mutex_holder.h"

namespace {

std::vector<uint8_t> CounterBytes(int32_t first, int32_t count) {
  std::vector<uint8_t> bytes;
  for (int32_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

// Writes and reads back `bytes` filler bytes so both indexes stand at `bytes`.
void Advance(GCircularBuffer* buffer, int32_t bytes) {
  const std::vector<uint8_t> filler(static_cast<size_t>(bytes), 0xEE);
  ASSERT_TRUE(buffer->Write(filler.data(), bytes));
  std::vector<uint8_t> sink(static_cast<size_t>(bytes) + 1);
  ASSERT_EQ(buffer->Read(sink.data(), bytes), bytes);
  ASSERT_EQ(buffer->NumBytesAvailable(), 0);
}

struct BufferRow {
  const char* name;
  int32_t capacity;
  int32_t advance;              // where both indexes stand before the writes
  std::vector<int32_t> chunks;  // write sizes, fed from one running counter
  int32_t readMaximum;          // first Read's maximum (then the rest is read)
  int32_t expectedCount;
  int32_t expectedFirst;        // counter value of the oldest byte left
};

const BufferRow kBufferRows[] = {
    {"WriteZero", 10, 4, {0}, 100, 0, 0},
    {"OneBlock", 10, 0, {6}, 100, 6, 0},
    // writeIndex 3 cells before the end of the 11-byte storage: 3 + 4.
    {"WrapsThreeAtEndFourAtStart", 10, 8, {7}, 100, 7, 0},
    {"OneByteEachSideOfTheWrap", 10, 10, {2}, 100, 2, 0},
    {"ExactFill", 10, 0, {10}, 100, 10, 0},
    {"ExactFillWrapped", 10, 6, {10}, 100, 10, 0},
    {"ExactFillInSteps", 10, 9, {3, 7}, 100, 10, 0},
    {"ExactFillThenOneMore", 10, 0, {10, 1}, 100, 10, 1},
    {"OverflowAcrossWrites", 10, 5, {7, 7}, 100, 10, 4},
    {"OneWriteLargerThanCapacity", 10, 3, {23}, 100, 10, 13},
    {"TwelveThousandIntoTenThousand", 10000, 0, {12000}, 10000, 10000, 2000},
    {"TwelveThousandWrapped", 10000, 7777, {12000}, 10000, 10000, 2000},
    {"PartialReadsAcrossTheWrap", 10, 7, {8}, 2, 8, 0},
    {"PartialReadEndingAtStorageEnd", 10, 7, {8}, 4, 8, 0},
    {"CapacityOne", 1, 0, {1, 1, 1}, 100, 1, 2},
};

enum class Locking { kNoMutex, kPriorityMutex };

class CircularBufferTable : public testing::TestWithParam<std::tuple<BufferRow, Locking>> {};

TEST_P(CircularBufferTable, KeepsNewestBytesInOrder) {
  const BufferRow& row = std::get<0>(GetParam());
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(row.capacity);
  if (std::get<1>(GetParam()) == Locking::kPriorityMutex) {
    ASSERT_TRUE(mutex.HasMutex());
    buffer.SetMutex(&mutex);
  }
  Advance(&buffer, row.advance);

  int32_t next = 0;
  for (int32_t chunk : row.chunks) {
    const std::vector<uint8_t> bytes = CounterBytes(next, chunk);
    ASSERT_TRUE(buffer.Write(bytes.data(), chunk)) << "overflow is not an error";
    next += chunk;
  }
  ASSERT_EQ(buffer.NumBytesAvailable(), row.expectedCount);

  // First a read of the row's maximum, then the rest with a roomy one.
  std::vector<uint8_t> got(static_cast<size_t>(row.capacity) + 8, 0);
  const int32_t first = buffer.Read(got.data(), row.readMaximum);
  EXPECT_EQ(first, std::min(row.readMaximum, row.expectedCount));
  EXPECT_EQ(buffer.NumBytesAvailable(), row.expectedCount - first);
  const int32_t rest = buffer.Read(got.data() + first, row.capacity + 8);
  got.resize(static_cast<size_t>(first + rest));
  EXPECT_EQ(got, CounterBytes(row.expectedFirst, row.expectedCount));
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);

  uint8_t none[4] = {};
  EXPECT_EQ(buffer.Read(none, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CircularBufferTable,
    testing::Combine(testing::ValuesIn(kBufferRows),
                     testing::Values(Locking::kNoMutex, Locking::kPriorityMutex)),
    [](const testing::TestParamInfo<CircularBufferTable::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Locking::kNoMutex ? "_Unlocked" : "_Locked");
    });

TEST(CircularBuffer, ExactFillDropsExactlyTheOldestOnTheNextWrite) {
  // Full means readIndex stands one cell after writeIndex: one more byte
  // moves both and pushes out exactly one byte, again and again.
  GCircularBuffer buffer(5);
  const std::vector<uint8_t> bytes = CounterBytes(0, 5);
  ASSERT_TRUE(buffer.Write(bytes.data(), 5));
  ASSERT_EQ(buffer.NumBytesAvailable(), 5);
  for (int32_t i = 5; i < 20; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_TRUE(buffer.Write(&b, 1));
    ASSERT_EQ(buffer.NumBytesAvailable(), 5) << "after byte " << i;
  }
  uint8_t out[5] = {};
  ASSERT_EQ(buffer.Read(out, 5), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 15 + i);
}

TEST(CircularBuffer, NegativeCountsWriteAndReadNothing) {
  GCircularBuffer buffer(10);
  const uint8_t bytes[3] = {7, 8, 9};
  ASSERT_TRUE(buffer.Write(bytes, 3));
  EXPECT_TRUE(buffer.Write(bytes, -1));
  EXPECT_TRUE(buffer.Write(bytes, INT32_MIN));
  EXPECT_TRUE(buffer.Write(nullptr, 0));
  EXPECT_EQ(buffer.NumBytesAvailable(), 3);

  uint8_t out[3] = {0xAA, 0xAA, 0xAA};
  EXPECT_EQ(buffer.Read(out, -5), 0);
  EXPECT_EQ(buffer.Read(out, 0), 0);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(buffer.NumBytesAvailable(), 3);
  ASSERT_EQ(buffer.Read(out, 3), 3);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[2], 9);
}

TEST(CircularBuffer, ClearDiscardsEverythingAndStaysUsable) {
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(10);
  buffer.SetMutex(&mutex);
  const std::vector<uint8_t> bytes = CounterBytes(0, 8);
  ASSERT_TRUE(buffer.Write(bytes.data(), 8));
  EXPECT_TRUE(buffer.Clear());
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);
  ASSERT_TRUE(buffer.Write(bytes.data(), 4));
  uint8_t out[10] = {};
  ASSERT_EQ(buffer.Read(out, 10), 4);
  EXPECT_EQ(out[3], 3);
}

// One writer and one reader thread through a locked buffer much smaller than
// the stream: the writer only writes what fits, so nothing may be lost or
// reordered across thousands of wrap-arounds.
TEST(CircularBuffer, WriterAndReaderThreadsKeepEveryByteInOrder) {
  constexpr int32_t kCapacity = 997;
  constexpr int32_t kTotal = 400000;
  GPriorityMutex mutex(3, "");
  ASSERT_TRUE(mutex.HasMutex());
  GCircularBuffer buffer(kCapacity);
  buffer.SetMutex(&mutex);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> timedOut{false};

  std::thread writer([&] {
    int32_t sent = 0;
    int32_t chunk = 1;
    uint8_t block[600];
    while (sent < kTotal) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        return;
      }
      const int32_t n = std::min({chunk, kTotal - sent, static_cast<int32_t>(sizeof block)});
      // Only this thread adds bytes, so the free room can only grow meanwhile.
      if (buffer.NumBytesAvailable() + n > kCapacity) {
        std::this_thread::yield();
        continue;
      }
      for (int32_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>((sent + i) * 7 + 3);
      if (!buffer.Write(block, n)) {
        writeFailed = true;
        return;
      }
      sent += n;
      chunk = chunk % 577 + 13;
    }
  });

  int32_t received = 0;
  int32_t firstMismatch = -1;
  int32_t maximum = 1;
  uint8_t out[800];
  while (received < kTotal && !timedOut && !writeFailed) {
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      break;
    }
    const int32_t n = buffer.Read(out, maximum);
    for (int32_t i = 0; i < n && firstMismatch < 0; ++i) {
      if (out[i] != static_cast<uint8_t>((received + i) * 7 + 3)) firstMismatch = received + i;
    }
    received += n;
    maximum = maximum % 761 + 29;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();

  EXPECT_FALSE(writeFailed.load());
  EXPECT_FALSE(timedOut.load());
  EXPECT_EQ(firstMismatch, -1);
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);
}

// WriteWhole takes a write only when all of it fits beside what is held and
// leaves the reserve asked for free; a write that does not fit changes
// nothing, wherever the indexes stand.
TEST(CircularBuffer, WriteWholeTakesAllOrNothing) {
  struct Row {
    const char* name;
    int32_t capacity;
    int32_t advance;  // where both indexes stand first
    int32_t held;     // bytes already in the buffer
    int32_t count;    // the whole write
    int32_t keepFree; // room the write must leave
    int32_t expected;
  };
  const Row rows[] = {
      {"FitsInEmpty", 10, 0, 0, 10, 0, GCircularBuffer::kWritten},
      {"FitsExactlyBesideHeld", 10, 0, 4, 6, 0, GCircularBuffer::kWritten},
      {"FitsAcrossTheWrap", 10, 8, 2, 7, 0, GCircularBuffer::kWritten},
      {"OneByteTooMany", 10, 0, 4, 7, 0, GCircularBuffer::kNoRoom},
      {"OneByteTooManyAcrossTheWrap", 10, 9, 5, 6, 0, GCircularBuffer::kNoRoom},
      {"LargerThanCapacity", 10, 3, 0, 11, 0, GCircularBuffer::kNoRoom},
      {"ZeroIntoFull", 10, 0, 10, 0, 0, GCircularBuffer::kWritten},
      {"LeavesTheReserveExactly", 10, 0, 4, 3, 3, GCircularBuffer::kWritten},
      {"OneByteIntoTheReserve", 10, 0, 4, 4, 3, GCircularBuffer::kNoRoom},
      {"LeavesTheReserveAcrossTheWrap", 10, 8, 2, 5, 3, GCircularBuffer::kWritten},
      {"IntoTheReserveAcrossTheWrap", 10, 9, 5, 3, 3, GCircularBuffer::kNoRoom},
      {"ReserveAlreadyUsedByOthers", 10, 0, 8, 0, 3, GCircularBuffer::kNoRoom},
      {"ReserveNearIntMaxNeverWraps", 10, 0, 0, 1, INT32_MAX, GCircularBuffer::kNoRoom},
      {"NegativeReserveIsNone", 10, 0, 4, 6, -5, GCircularBuffer::kWritten},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GPriorityMutex mutex(3, "");
    GCircularBuffer buffer(row.capacity);
    buffer.SetMutex(&mutex);
    Advance(&buffer, row.advance);
    const std::vector<uint8_t> held = CounterBytes(0, row.held);
    ASSERT_TRUE(buffer.Write(held.data(), row.held));
    const std::vector<uint8_t> whole = CounterBytes(row.held, row.count);
    EXPECT_EQ(buffer.WriteWhole(whole.data(), row.count, row.keepFree), row.expected);

    const int32_t expectedCount =
        row.expected == GCircularBuffer::kWritten ? row.held + row.count : row.held;
    ASSERT_EQ(buffer.NumBytesAvailable(), expectedCount);
    std::vector<uint8_t> out(static_cast<size_t>(row.capacity) + 1);
    ASSERT_EQ(buffer.Read(out.data(), row.capacity + 1), expectedCount);
    for (int32_t i = 0; i < expectedCount; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i) << i;
  }
}

TEST(CircularBuffer, WriteWholeReportsALockHeldElsewhere) {
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(10);
  buffer.SetMutex(&mutex);
  MutexHolder holder(&mutex);
  ASSERT_TRUE(holder.held());
  const uint8_t bytes[2] = {1, 2};
  EXPECT_EQ(buffer.WriteWhole(bytes, 2), GCircularBuffer::kLockFailed);
  holder.Release();
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);
}

// WriteWholeEach decides each write as WriteWhole would at its turn: a write
// that does not fit is left out whole and a later one that fits still goes
// in, each with its own reserve, and the bytes that went in follow in order.
TEST(CircularBuffer, WriteWholeEachTakesEachWriteWholeOrLeavesItOut) {
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(10);
  buffer.SetMutex(&mutex);
  ASSERT_TRUE(buffer.Write(CounterBytes(100, 2).data(), 2));  // 8 bytes of room left
  // Back to back: 3 bytes, 4 bytes (must leave 3 free: no), 2 bytes leaving 3
  // free (yes), 4 bytes (no room at all), 0 bytes (always), 3 bytes (exactly).
  GCircularBuffer::WholeWrite writes[6];
  const int32_t counts[6] = {3, 4, 2, 4, 0, 3};
  const int32_t reserves[6] = {0, 3, 3, 0, 0, 0};
  int32_t total = 0;
  for (int i = 0; i < 6; ++i) {
    writes[i].count = counts[i];
    writes[i].keepFree = reserves[i];
    total += counts[i];
  }
  const std::vector<uint8_t> bytes = CounterBytes(0, total);
  EXPECT_EQ(buffer.WriteWholeEach(bytes.data(), writes, 6), 4);
  const int32_t expected[6] = {GCircularBuffer::kWritten, GCircularBuffer::kNoRoom,
                               GCircularBuffer::kWritten, GCircularBuffer::kNoRoom,
                               GCircularBuffer::kWritten, GCircularBuffer::kWritten};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(writes[i].result, expected[i]) << i;

  // Held first, then writes 0, 2 and 5 in order: 0 1 2, 7 8, 13 14 15.
  const std::vector<uint8_t> want = {100, 101, 0, 1, 2, 7, 8, 13, 14, 15};
  std::vector<uint8_t> out(11);
  ASSERT_EQ(buffer.Read(out.data(), 11), 10);
  out.resize(10);
  EXPECT_EQ(out, want);
}

TEST(CircularBuffer, WriteWholeEachReportsALockHeldElsewhere) {
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(10);
  buffer.SetMutex(&mutex);
  MutexHolder holder(&mutex);
  ASSERT_TRUE(holder.held());
  const uint8_t bytes[2] = {1, 2};
  GCircularBuffer::WholeWrite writes[2];
  writes[0].count = 1;
  writes[1].count = 1;
  writes[1].result = 99;
  EXPECT_EQ(buffer.WriteWholeEach(bytes, writes, 2), GCircularBuffer::kLockFailed);
  EXPECT_EQ(writes[1].result, 99);  // untouched
  holder.Release();
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);
}

// A buffer whose lock another thread holds gives up after its 2000 ms wait:
// nothing is written, read, counted or cleared.
TEST(CircularBuffer, LockHeldElsewhereFailsEveryOperation) {
  GPriorityMutex mutex(3, "");
  GCircularBuffer buffer(10);
  buffer.SetMutex(&mutex);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(buffer.Write(bytes, 4));

  MutexHolder holder(&mutex);
  ASSERT_TRUE(holder.held());

  uint8_t out[4] = {};
  EXPECT_FALSE(buffer.Write(bytes, 4));
  EXPECT_EQ(buffer.Read(out, 4), 0);
  EXPECT_EQ(buffer.NumBytesAvailable(), 0);
  EXPECT_FALSE(buffer.Clear());
  holder.Release();

  // Once the lock is free again the four bytes are still there, alone.
  EXPECT_EQ(buffer.NumBytesAvailable(), 4);
  ASSERT_EQ(buffer.Read(out, 4), 4);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

}  // namespace
