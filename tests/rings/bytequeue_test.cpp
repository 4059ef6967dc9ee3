// ByteQueue: a drop-the-oldest ring over caller storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "framework/gcircularbuffer.h"

namespace {

// Pushes and pops `bytes` filler bytes so that both indexes start at `bytes`.
void Advance(ByteQueue* queue, int32_t bytes) {
  // Both indexes end at bytes because each caller passes less than the storage length. The queue
  // must also hold at least one byte, so a storage of 1 goes with an advance of 0. The filler 0xEE
  // matches none of the counter values expected after an advance, so a leftover would show.
  for (int32_t i = 0; i < bytes; ++i) {
    ByteQueue_PutByte(queue, 0xEE);
    uint8_t out = 0;
    ASSERT_EQ(ByteQueue_GetByte(queue, &out), 1);
  }
}

// Drains the queue with GetByte.
std::vector<uint8_t> Drain(ByteQueue* queue) {
  std::vector<uint8_t> out;
  uint8_t b = 0;
  while (ByteQueue_GetByte(queue, &b) == 1) out.push_back(b);
  return out;
}

// The bytes first .. first + count - 1 of the running counter stream.
std::vector<uint8_t> CounterBytes(int32_t first, int32_t count) {
  std::vector<uint8_t> bytes;
  for (int32_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

struct QueueRow {
  const char* name;
  int32_t size;                 // storage length
  int32_t advance;              // where both indexes stand before the puts
  std::vector<int32_t> chunks;  // put sizes, fed from one running counter
  int32_t expectedCount;
  int32_t expectedFirst;        // counter value of the oldest byte left
};

// Storage of size cells holds size - 1 bytes, so the expected count is the smaller of the bytes
// put and size - 1, and the oldest left is the total minus that count. OverflowWrapped puts 4 + 7
// = 11 into 10 cells: 9 stay, starting at counter 2. With SizeOne nothing is held, so its
// expectedFirst has no meaning.
const QueueRow kQueueRows[] = {
    {"PutZero", 10, 3, {0}, 0, 0},
    {"FitsOneBlock", 10, 0, {5}, 5, 0},
    {"FitsWrapping", 10, 7, {5}, 5, 0},
    {"FitsAfterEarlierPut", 10, 6, {3, 4}, 7, 0},
    {"ExactlyFull", 10, 0, {9}, 9, 0},
    {"ExactlyFullWrapping", 10, 4, {9}, 9, 0},
    {"ExactlyFullInSteps", 10, 8, {4, 5}, 9, 0},
    {"OverflowByOne", 10, 0, {10}, 9, 1},
    {"SizeBytesLeaveLastSizeMinusOne", 10, 5, {10}, 9, 1},
    {"OverflowAcrossPuts", 10, 0, {6, 6}, 9, 3},
    {"OverflowWrapped", 10, 8, {4, 7}, 9, 2},
    {"ManyTimesTheSize", 10, 3, {25}, 9, 16},
    {"FullThenMore", 10, 2, {9, 1, 1}, 9, 2},
    {"SizeOne", 1, 0, {3}, 0, 0},
    {"SizeTwo", 2, 1, {1, 2}, 1, 2},
};

enum class PutMode { kBlock, kByteByByte };

class ByteQueueRows : public testing::TestWithParam<QueueRow> {};

// Makes a failing test print the row's name in place of its raw bytes.
void PrintTo(const QueueRow& row, std::ostream* os) { *os << row.name; }

class ByteQueueTable : public testing::TestWithParam<std::tuple<QueueRow, PutMode>> {};

TEST_P(ByteQueueTable, KeepsNewestBytesInOrder) {
  const QueueRow& row = std::get<0>(GetParam());
  const PutMode mode = std::get<1>(GetParam());
  std::vector<uint8_t> storage(static_cast<size_t>(row.size), 0);
  ByteQueue queue;
  ByteQueue_Init(&queue, storage.data(), row.size);
  Advance(&queue, row.advance);

  int32_t next = 0;
  for (int32_t chunk : row.chunks) {
    const std::vector<uint8_t> bytes = CounterBytes(next, chunk);
    if (mode == PutMode::kBlock) {
      ByteQueue_Put(&queue, bytes.data(), chunk);
    } else {
      for (uint8_t b : bytes) ByteQueue_PutByte(&queue, b);
    }
    next += chunk;
  }

  const std::vector<uint8_t> expected = CounterBytes(row.expectedFirst, row.expectedCount);
  ASSERT_EQ(ByteQueue_Count(&queue), row.expectedCount);
  // One cell stays free: with all cells filled the indexes would be equal, just as they are when
  // the queue is empty.
  EXPECT_EQ(ByteQueue_Capacity(&queue), row.size - 1);

  std::vector<uint8_t> peeked(static_cast<size_t>(row.size) + 4, 0);
  const int32_t copied = ByteQueue_Peek(&queue, peeked.data(), 0, row.size + 4);
  peeked.resize(static_cast<size_t>(copied));
  EXPECT_EQ(peeked, expected);
  EXPECT_EQ(ByteQueue_Count(&queue), row.expectedCount) << "Peek removed bytes";

  EXPECT_EQ(Drain(&queue), expected);
  uint8_t out = 0x5A;
  EXPECT_EQ(ByteQueue_GetByte(&queue, &out), 0);
  EXPECT_EQ(out, 0x5A) << "GetByte on an empty queue touched its output";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ByteQueueTable,
    testing::Combine(testing::ValuesIn(kQueueRows),
                     testing::Values(PutMode::kBlock, PutMode::kByteByByte)),
    [](const testing::TestParamInfo<ByteQueueTable::ParamType>& info) {
      // Test names must be unique, so the mode is part of the name: PutZero_Put and
      // PutZero_PutByte.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == PutMode::kBlock ? "_Put" : "_PutByte");
    });

// A put in blocks leaves both indexes where putting the bytes one by one
// does, so a queue's later wraps and overflows do not depend on how its bytes
// came.
TEST_P(ByteQueueRows, BlockPutEndsWithTheIndexesOfBytewisePuts) {
  const QueueRow& row = GetParam();
  std::vector<uint8_t> blockStorage(static_cast<size_t>(row.size), 0);
  std::vector<uint8_t> byteStorage(static_cast<size_t>(row.size), 0);
  ByteQueue block;
  ByteQueue bytewise;
  ByteQueue_Init(&block, blockStorage.data(), row.size);
  ByteQueue_Init(&bytewise, byteStorage.data(), row.size);
  Advance(&block, row.advance);
  Advance(&bytewise, row.advance);
  int32_t next = 0;
  for (int32_t chunk : row.chunks) {
    const std::vector<uint8_t> bytes = CounterBytes(next, chunk);
    ByteQueue_Put(&block, bytes.data(), chunk);
    for (uint8_t b : bytes) ByteQueue_PutByte(&bytewise, b);
    next += chunk;
    // Compared after each chunk, not just at the end. In ManyTimesTheSize both start at 3 and 25
    // bytes go in: writeIndex ends at 28 modulo 10 = 8 and readIndex at 9, so a block put that
    // leaves out the old bytes must still advance by all 25.
    EXPECT_EQ(block.readIndex, bytewise.readIndex) << "after " << next << " bytes";
    EXPECT_EQ(block.writeIndex, bytewise.writeIndex) << "after " << next << " bytes";
  }
}

// The pieces PeekSpan gives, walked by offset, are the held bytes in order,
// in at most two pieces (the ring's wrap); Skip takes the oldest.
TEST_P(ByteQueueRows, PeekSpanWalksTheHeldBytesAndSkipTakesTheOldest) {
  const QueueRow& row = GetParam();
  std::vector<uint8_t> storage(static_cast<size_t>(row.size), 0);
  ByteQueue queue;
  ByteQueue_Init(&queue, storage.data(), row.size);
  Advance(&queue, row.advance);
  int32_t next = 0;
  for (int32_t chunk : row.chunks) {
    const std::vector<uint8_t> bytes = CounterBytes(next, chunk);
    ByteQueue_Put(&queue, bytes.data(), chunk);
    next += chunk;
  }
  const std::vector<uint8_t> held = CounterBytes(row.expectedFirst, row.expectedCount);

  // The end is included: starting at the count itself must walk nothing.
  for (int32_t from = 0; from <= row.expectedCount; ++from) {
    std::vector<uint8_t> walked;
    int pieces = 0;
    const uint8_t* span = nullptr;
    // Each call gives one unbroken run, and the bytes gathered so far move the next offset on,
    // until 0 ends the walk. FitsWrapping holds cells 7, 8, 9, 0, 1: from 0 it gives 3 then 2
    // bytes, from 3 a single run of 2.
    for (int32_t n; (n = ByteQueue_PeekSpan(&queue, from + static_cast<int32_t>(walked.size()),
                                            &span)) > 0;) {
      walked.insert(walked.end(), span, span + n);
      ++pieces;
    }
    EXPECT_EQ(walked, std::vector<uint8_t>(held.begin() + from, held.end())) << "from " << from;
    EXPECT_LE(pieces, 2) << "from " << from;
  }
  const uint8_t* untouched = nullptr;
  EXPECT_EQ(ByteQueue_PeekSpan(&queue, -1, &untouched), 0);
  EXPECT_EQ(untouched, nullptr);

  EXPECT_EQ(ByteQueue_Skip(&queue, -3), 0);
  const int32_t skipped = ByteQueue_Skip(&queue, 2);
  // Rows that hold fewer than 2 bytes, such as PutZero and SizeTwo, give up only what they have.
  EXPECT_EQ(skipped, std::min(2, row.expectedCount));
  EXPECT_EQ(Drain(&queue), std::vector<uint8_t>(held.begin() + skipped, held.end()));
  // Skipping more than is held empties the queue, and it works on after.
  const uint8_t three[3] = {7, 8, 9};
  // Limited to the capacity so that nothing overflows and the count skipped below is known:
  // SizeTwo takes 1 byte, SizeOne none.
  ByteQueue_Put(&queue, three, std::min<int32_t>(3, row.size - 1));
  EXPECT_EQ(ByteQueue_Skip(&queue, 1000), std::min<int32_t>(3, row.size - 1));
  EXPECT_EQ(ByteQueue_Count(&queue), 0);
  ByteQueue_PutByte(&queue, 0x42);
  // Storage of one cell has capacity 0, so the byte put is dropped.
  EXPECT_EQ(Drain(&queue), (row.size > 1 ? std::vector<uint8_t>{0x42} : std::vector<uint8_t>{}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ByteQueueRows, testing::ValuesIn(kQueueRows),
                         [](const testing::TestParamInfo<QueueRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(ByteQueue, SlidingWindowOf26HoldsNewest25) {
  uint8_t storage[26] = {};
  ByteQueue window;
  ByteQueue_Init(&window, storage, 26);
  // 30 bytes into room for 25 push out 1 to 5, leaving 6 to 30.
  for (int i = 1; i <= 30; ++i) ByteQueue_PutByte(&window, static_cast<uint8_t>(i));
  ASSERT_EQ(ByteQueue_Count(&window), 25);

  uint8_t newest[25] = {};
  // Offsets count from the oldest byte, so the newest n start at count - n. Here that is 0.
  ASSERT_EQ(ByteQueue_Peek(&window, newest, ByteQueue_Count(&window) - 25, 25), 25);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(newest[i], 6 + i) << "at " << i;

  // The newest 4 of them, as a window reads its tail.
  uint8_t tail[4] = {};
  ASSERT_EQ(ByteQueue_Peek(&window, tail, ByteQueue_Count(&window) - 4, 4), 4);
  // Offset 25 - 4 = 21 from the oldest value 6 gives 27.
  EXPECT_EQ(tail[0], 27);
  EXPECT_EQ(tail[3], 30);
}

TEST(ByteQueue, PeekWithOffsetAcrossTheWrap) {
  uint8_t storage[8] = {};
  ByteQueue queue;
  ByteQueue_Init(&queue, storage, 8);
  Advance(&queue, 5);
  const std::vector<uint8_t> bytes = CounterBytes(10, 6);  // 10..15, wraps after 3
  ByteQueue_Put(&queue, bytes.data(), 6);

  uint8_t out[8] = {};
  // 10, 11, 12 lie in cells 5 to 7 and 13, 14, 15 in cells 0 to 2. Offset 2 starts in cell 7, so
  // this copy itself crosses the wrap.
  ASSERT_EQ(ByteQueue_Peek(&queue, out, 2, 3), 3);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 13);
  EXPECT_EQ(out[2], 14);
  // More asked than left after the offset: only what is there.
  EXPECT_EQ(ByteQueue_Peek(&queue, out, 4, 8), 2);
  // Here the start itself is past the wrap: 5 + 4 = 9 becomes cell 1, and two bytes are left from
  // there.
  EXPECT_EQ(out[0], 14);
  EXPECT_EQ(out[1], 15);
}

TEST(ByteQueue, PeekAtOrBeyondCountOrNegativeCopiesNothing) {
  uint8_t storage[10] = {};
  ByteQueue queue;
  ByteQueue_Init(&queue, storage, 10);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ByteQueue_Put(&queue, bytes, 4);

  struct Case {
    int32_t offset;
    int32_t count;
  };
  // Four bytes are held, so offset 4 is the first one past the end. The last two rows have a valid
  // offset but no positive count.
  const Case cases[] = {{4, 4}, {5, 1}, {1000, 3}, {-1, 3}, {-100000, 3}, {0, 0}, {0, -2}};
  for (const Case& c : cases) {
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ByteQueue_Peek(&queue, out, c.offset, c.count), 0)
        << "offset " << c.offset << " count " << c.count;
    for (uint8_t b : out) EXPECT_EQ(b, 0xAA) << "offset " << c.offset;
  }
  EXPECT_EQ(ByteQueue_Count(&queue), 4);

  uint8_t empty[1] = {};
  ByteQueue_Clear(&queue);
  EXPECT_EQ(ByteQueue_Peek(&queue, empty, 0, 1), 0);
}

TEST(ByteQueue, NegativePutCountChangesNothing) {
  uint8_t storage[10] = {};
  ByteQueue queue;
  ByteQueue_Init(&queue, storage, 10);
  // Starting at 7, the three bytes fill the last cells and the write index wraps to 0, where a
  // negative count added to it would fall below zero.
  Advance(&queue, 7);
  const uint8_t bytes[3] = {1, 2, 3};
  ByteQueue_Put(&queue, bytes, 3);
  ByteQueue_Put(&queue, bytes, -1);
  // INT32_MIN has no positive counterpart in 32 bits, so code that negates the count would not
  // handle it.
  ByteQueue_Put(&queue, bytes, INT32_MIN);
  EXPECT_EQ(Drain(&queue), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ByteQueue, ClearEmptiesAndCapacityOf10000Is9999) {
  std::vector<uint8_t> storage(10000);
  ByteQueue queue;
  ByteQueue_Init(&queue, storage.data(), 10000);
  EXPECT_EQ(ByteQueue_Capacity(&queue), 9999);
  EXPECT_EQ(ByteQueue_Count(&queue), 0);

  const std::vector<uint8_t> bytes = CounterBytes(0, 12000);
  ByteQueue_Put(&queue, bytes.data(), 12000);
  EXPECT_EQ(ByteQueue_Count(&queue), 9999);
  uint8_t oldest = 0;
  ASSERT_EQ(ByteQueue_GetByte(&queue, &oldest), 1);
  // The oldest is counter 2001, which as a byte is 2001 - 7 * 256 = 209.
  EXPECT_EQ(oldest, static_cast<uint8_t>(12000 - 9999));

  ByteQueue_Clear(&queue);
  EXPECT_EQ(ByteQueue_Count(&queue), 0);
  EXPECT_EQ(ByteQueue_GetByte(&queue, &oldest), 0);
  // Usable again after the clear.
  ByteQueue_PutByte(&queue, 0x42);
  ASSERT_EQ(ByteQueue_GetByte(&queue, &oldest), 1);
  EXPECT_EQ(oldest, 0x42);
}

}  // namespace
