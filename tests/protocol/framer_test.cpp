// The framer over the host byte queue: INIT recognition anywhere in the
// stream, assembly by length byte, checksum, the per-pass limits and dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "hostlink/hostconnection.h"
#include "protocol/framer.h"
#include "protocol/limited.h"
#include "protocol_fixture.h"

namespace {

struct FramerRow {
  const char* name;
  std::vector<Bytes> chunks;   // each queued, then passes run
  int passesPerChunk;          // 0: until the queue is empty
  bool consume;                // act as the dispatcher after each pass
  std::vector<Bytes> packets;  // finished packets, in order
  std::string output;          // standard output
  uint32_t left;               // bytes still queued at the end
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

Bytes repeat(const Bytes& unit, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

std::string repeatText(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// An INIT request whose header fields are changed after its checksum was
// computed, or whose checksum was recomputed over the changed bytes.
Bytes initWith(int offset, uint8_t value, bool fixChecksum) {
  Bytes init = makeInitRequest(0x40, 3);
  init[static_cast<size_t>(offset)] = value;
  if (fixChecksum) init[3] = sumExceptChecksum(init);
  return init;
}

std::vector<FramerRow> framerRows() {
  const Bytes init = makeInitRequest(0x45, 9);
  const Bytes small = makePacket(0x40, 1, {0x05});
  Bytes big254(254, 0xAA);
  big254[0] = 0x40;
  big254[1] = 254;
  big254[2] = 7;
  big254[3] = static_cast<uint8_t>(0x40 + 254 + 7);  // bytes 0..2 only
  Bytes big254FullSum = big254;
  big254FullSum[3] = sumExceptChecksum(big254FullSum);  // differs: 250 payload bytes of 0xAA
  const Bytes badSmall = {0x11, 0x04, 0x00, 0x00};
  const Bytes lengthTwo = {0x40, 0x02, 0x00, 0x42};
  const Bytes wrongClass = initWith(0, 0x60, true);
  const Bytes wrongCommand = initWith(4, 0x1B, true);
  const Bytes wrongLength = initWith(1, 24, true);
  Bytes wrongChecksum = makeInitRequest(0x40, 3);
  wrongChecksum[3] = static_cast<uint8_t>(wrongChecksum[3] + 1);

  return {
      {"InitFirstAfterStartUp", {init}, 0, true, {init},
       dumpLine("PRE_INIT", slice(init, 0, 24)) + dumpLine("INIT", init), 0},
      {"BadPacketBeforeInit", {concat({badSmall, init})}, 0, true, {init},
       dumpLine("BAD CHECKSUM", badSmall) + dumpLine("PRE_INIT", slice(init, 0, 24)) +
           dumpLine("INIT", init),
       0},
      {"PartialPacketBeforeInit", {concat({Bytes{0x11, 0x30}, init})}, 0, true, {init},
       dumpLine("PRE_INIT", concat({Bytes{0x11, 0x30}, slice(init, 0, 24)})) +
           dumpLine("INIT", init),
       0},
      {"InitWrongClassIsOrdinaryPacket", {wrongClass}, 0, true, {wrongClass}, "", 0},
      {"InitWrongCommandIsOrdinaryPacket", {wrongCommand}, 0, true, {wrongCommand}, "", 0},
      {"InitWrongLengthNotRecognised", {wrongLength}, 0, true, {},
       dumpLine("BAD CHECKSUM", slice(wrongLength, 0, 24)), 0},
      {"InitWrongChecksumNotRecognised", {wrongChecksum}, 0, true, {},
       dumpLine("BAD CHECKSUM", wrongChecksum), 0},
      {"InitSplitOverTwoPasses", {slice(init, 0, 10), slice(init, 10, 25)}, 0, true, {init},
       dumpLine("PRE_INIT", slice(init, 0, 24)) + dumpLine("INIT", init), 0},
      {"LengthByteTwoTakesFourBytes", {concat({lengthTwo, small})}, 0, true, {small},
       dumpLine("BAD CHECKSUM", lengthTwo), 0},
      {"Packet254CheckedOnHeaderOnly", {big254}, 0, true, {big254}, "", 0},
      {"Packet254PayloadNotSummed", {big254FullSum}, 0, true, {},
       dumpLine("BAD CHECKSUM", big254FullSum), 0},
      {"WaitingPacketMakesLaterBytesIgnored", {concat({small, Bytes{0x01, 0x02}})}, 0, false,
       {small}, dumpLine("IGNORED", {0x01}) + dumpLine("IGNORED", {0x02}), 0},
      {"InitReplacesWaitingPacket", {concat({small, init})}, 0, false, {init},
       [&] {
         // 24 bytes ignored; the first 20 are dumped (the limit of a second).
         std::string out;
         for (size_t i = 0; i < 20; ++i) out += dumpLine("IGNORED", {init[i]});
         return out + dumpLine("INIT", init);
       }(),
       0},
      {"OnePacketPerPass", {repeat(small, 400)}, 1, true, {small}, "", 2000 - 5},
      // 125 bad packets in one pass: the first 20 are dumped (the limit
      // of a second), the rest counted.
      {"AtMost500BytesPerPass", {Bytes(2000, 0x00)}, 1, true, {},
       repeatText(dumpLine("BAD CHECKSUM", {0, 0, 0, 0}), 20), 1500},
  };
}

void PrintTo(const FramerRow& row, std::ostream* os) { *os << row.name; }

class FramerTest : public ProtocolTest, public testing::WithParamInterface<FramerRow> {};

TEST_P(FramerTest, FramesStream) {
  const FramerRow& row = GetParam();
  std::vector<Bytes> packets;
  testing::internal::CaptureStdout();
  for (const Bytes& chunk : row.chunks) {
    hostQueueBytes(chunk.data(), static_cast<uint32_t>(chunk.size()));
    const int passes = row.passesPerChunk > 0 ? row.passesPerChunk : 100;
    for (int i = 0; i < passes; ++i) {
      if (row.passesPerChunk == 0 && hostBytesAvailable() == 0) break;
      framerPoll();
      if (row.consume && framerState() == kFramerReady) {
        uint8_t buffer[kFramerPacketSize];
        const int length = framerReadPacket(buffer, kFramerPacketSize);
        packets.emplace_back(buffer, buffer + length);
        framerSetState(kFramerAssembling);
      }
    }
  }
  if (!row.consume && framerState() == kFramerReady) {
    uint8_t buffer[kFramerPacketSize];
    const int length = framerReadPacket(buffer, kFramerPacketSize);
    packets.emplace_back(buffer, buffer + length);
  }
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(packets, row.packets);
  EXPECT_EQ(output, row.output);
  EXPECT_EQ(hostBytesAvailable(), row.left);
}

INSTANTIATE_TEST_SUITE_P(Stream, FramerTest, testing::ValuesIn(framerRows()),
                         [](const testing::TestParamInfo<FramerRow>& info) {
                           return std::string(info.param.name);
                         });

// Garbage cannot multiply itself on standard output: each second shows at
// most 20 dumps of a kind, and the count of the rest comes before the next
// one shown, or when the host's session ends.
TEST_F(ProtocolTest, RepeatedDumpsAreLimitedAndTheRestCounted) {
  const std::string bad = dumpLine("BAD CHECKSUM", {0, 0, 0, 0});
  const Bytes garbage(4 * 100, 0x00);
  testing::internal::CaptureStdout();
  hostQueueBytes(garbage.data(), static_cast<uint32_t>(garbage.size()));
  while (hostBytesAvailable() > 0) framerPoll();
  protocolClock += std::chrono::milliseconds(999);  // the same second
  hostQueueBytes(garbage.data(), 4);
  framerPoll();
  protocolClock += std::chrono::milliseconds(1);  // the next second
  hostQueueBytes(garbage.data(), 4 * 30);
  while (hostBytesAvailable() > 0) framerPoll();
  limitedReportNotShown();
  limitedReportNotShown();  // nothing left to report
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, repeatText(bad, 20) +
                        "Not shown: 81 more BAD CHECKSUM dumps (at most 20 a second).\n" +
                        repeatText(bad, 20) +
                        "Not shown: 10 more BAD CHECKSUM dumps (at most 20 a second).\n");
}

TEST_F(ProtocolTest, DetectInitOnlyAtTheLastByteOfAValidRequest) {
  const Bytes init = makeInitRequest(0x40, 0);
  for (size_t i = 0; i < init.size() - 1; ++i) EXPECT_FALSE(detectInit(init[i])) << i;
  EXPECT_TRUE(detectInit(init.back()));
  // The window slides: the same last byte again does not repeat the INIT.
  EXPECT_FALSE(detectInit(init.back()));
}

TEST_F(ProtocolTest, ReadPacketNeverCopiesBeyondTheFinishedPacket) {
  const Bytes longer = makePacket(0x40, 1, Bytes(20, 0x77));
  const Bytes shorter = makePacket(0x40, 2, {0x05});
  hostQueueBytes(longer.data(), static_cast<uint32_t>(longer.size()));
  framerPoll();
  framerSetState(kFramerAssembling);
  hostQueueBytes(shorter.data(), static_cast<uint32_t>(shorter.size()));
  framerPoll();
  ASSERT_EQ(framerState(), kFramerReady);
  uint8_t buffer[kFramerPacketSize];
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(framerReadPacket(buffer, kFramerPacketSize), 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), shorter);
  for (int i = 5; i < kFramerPacketSize; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

}  // namespace
