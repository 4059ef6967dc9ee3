// The simulated DAQX endpoint: INIT reply and acknowledges byte for byte,
// the reply sequence, how replies are packed into reads, and the unsolicited
// data packets with their checksums.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "simtest_support.h"

namespace {

class DaqxTest : public SimTest {
 protected:
  // Starts the library and opens the DAQX stream the way the system finds it.
  void OpenDaqx() {
    ASSERT_NE(Start(), 0u);
    char name[220];
    ASSERT_TRUE(findFirst(library_, kDeviceTypeDaqx, name, sizeof name));
    stream_ = OpenStream(name, &log_, 4);
    ASSERT_NE(stream_, 0u);
  }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(devlibWriteDeviceStream(stream_, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
  // Writes one packet and waits for its whole reply (replyLength bytes more).
  void Exchange(const Bytes& packet, size_t replyLength) {
    const size_t before = log_.Joined().size();
    Write(packet);
    ASSERT_TRUE(log_.WaitForBytes(before + replyLength));
  }

  ReadLog log_;
  XelbHandle stream_ = 0;
};

Bytes expectedInitReply(uint8_t replySequence, uint8_t requestSequence) {
  Bytes reply = {0xB8, 26, replySequence, 0, 0x1A, requestSequence};
  const char* pattern = "XELBDEVMGR-READY-V1!";
  reply.insert(reply.end(), pattern, pattern + 20);
  reply[3] = expectedChecksum(reply);
  return reply;
}

Bytes expectedAck(uint8_t replySequence, uint8_t command, uint8_t requestSequence) {
  Bytes ack = {0x98, 7, replySequence, 0, command, requestSequence, 0};
  ack[3] = expectedChecksum(ack);
  return ack;
}

TEST_F(DaqxTest, InitIsAnsweredWithTheInitReplyByteForByte) {
  OpenDaqx();
  Exchange(initRequest(0x37), 26);
  const Bytes reply = log_.Joined();
  EXPECT_EQ(reply, expectedInitReply(0, 0x37));
  // The checksum rule spelled out for this reply.
  unsigned sum = 0xB8 + 26 + 0 + 0x1A + 0x37;
  for (char c : std::string("XELBDEVMGR-READY-V1!")) sum += static_cast<uint8_t>(c);
  EXPECT_EQ(reply[3], sum & 0xFF);
}

TEST_F(DaqxTest, OtherPacketsAreAcknowledgedAndInitRestartsTheReplySequence) {
  OpenDaqx();
  Exchange(makePacket(0x41, 0x10, {0x22, 0x01}), 7);  // before any INIT: sequence 0
  Exchange(initRequest(0x11), 26);
  Exchange(makePacket(0x42, 0x12, {0x23}), 7);
  Exchange(makePacket(0x5F, 0x13, {0x24, 9, 9, 9}), 7);
  Exchange(initRequest(0x14), 26);
  Exchange(makePacket(0x41, 0x15, {0x25}), 7);

  Bytes expected;
  for (const Bytes& part : {expectedAck(0, 0x22, 0x10), expectedInitReply(0, 0x11),
                            expectedAck(1, 0x23, 0x12), expectedAck(2, 0x24, 0x13),
                            expectedInitReply(0, 0x14), expectedAck(1, 0x25, 0x15)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(log_.Joined(), expected);
}

TEST_F(DaqxTest, NearlyInitPacketsAreOnlyAcknowledged) {
  OpenDaqx();
  Bytes wrongClass = initRequest(1);
  wrongClass[0] = 0x60;
  Bytes wrongPattern = initRequest(2);
  wrongPattern[10] ^= 0x20;
  Bytes wrongCommand = initRequest(3);
  wrongCommand[4] = 0x1B;
  for (Bytes* packet : {&wrongClass, &wrongPattern, &wrongCommand}) {
    (*packet)[3] = expectedChecksum(*packet);
    Exchange(*packet, 7);
  }
  Bytes expected;
  for (const Bytes& part :
       {expectedAck(0, 0x1A, 1), expectedAck(1, 0x1A, 2), expectedAck(2, 0x1B, 3)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(log_.Joined(), expected);
}

TEST_F(DaqxTest, EveryPacketOfAWriteIsAnsweredAndTheRepliesShareOneRead) {
  OpenDaqx();
  Bytes both = makePacket(0x41, 5, {0x30});
  const Bytes second = makePacket(0x41, 6, {0x31, 1});
  both.insert(both.end(), second.begin(), second.end());
  Write(both);
  ASSERT_TRUE(log_.WaitForBytes(14));
  const std::vector<Bytes> reads = log_.Reads();
  ASSERT_EQ(reads.size(), 1u);
  Bytes expected = expectedAck(0, 0x30, 5);
  const Bytes ack2 = expectedAck(1, 0x31, 6);
  expected.insert(expected.end(), ack2.begin(), ack2.end());
  EXPECT_EQ(reads[0], expected);
}

TEST_F(DaqxTest, EveryFourthReadIsSplitAfterItsFifthByte) {
  OpenDaqx();
  for (uint8_t sequence = 0; sequence < 4; ++sequence) {
    Exchange(makePacket(0x41, sequence, {0x40}), 7);
  }
  std::vector<size_t> sizes;
  for (const Bytes& read : log_.Reads()) sizes.push_back(read.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{7, 7, 7, 5, 2}));
  const std::vector<Bytes> packets = splitPackets(log_.Joined());
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[3], expectedAck(3, 0x40, 3));
}

// A reader whose first read waits until the test lets it go.
struct GatedReader {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  ReadLog log;
};
int32_t holdFirstReadUntilReleased(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  auto* reader = reinterpret_cast<GatedReader*>(context);
  if (!reader->entered.exchange(true)) {
    while (!reader->released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return recordRead(bytes, count, reinterpret_cast<uintptr_t>(&reader->log));
}

// Acknowledges of writes made while a read is in progress are joined into
// the following reads, in order, at most 1024 bytes each, every fourth read
// still cut after its fifth byte: 299 acknowledges (2093 bytes) come as
// 1024, 1024, 5 and 40.
TEST_F(DaqxTest, AnswersQueuedDuringAReadAreJoinedIntoReadsOfAtMost1024Bytes) {
  ASSERT_NE(Start(), 0u);
  char name[220];
  ASSERT_TRUE(findFirst(library_, kDeviceTypeDaqx, name, sizeof name));
  static GatedReader* const reader = new GatedReader;  // outlives the stream
  const XelbHandle stream = devlibOpenDeviceStream(library_, name, holdFirstReadUntilReleased, 4,
                                                   reinterpret_cast<uintptr_t>(reader));
  ASSERT_NE(stream, 0u);
  Bytes expected;
  for (int i = 0; i < 300; ++i) {
    const uint8_t sequence = static_cast<uint8_t>(i);
    const Bytes packet = makePacket(0x41, sequence, {0x22});
    ASSERT_EQ(devlibWriteDeviceStream(stream, packet.data(), static_cast<uint32_t>(packet.size())),
              0);
    const Bytes ack = expectedAck(sequence, 0x22, sequence);
    expected.insert(expected.end(), ack.begin(), ack.end());
    if (i == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!reader->entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(reader->entered.load());
    }
  }
  reader->released.store(true);
  ASSERT_TRUE(reader->log.WaitForBytes(expected.size()));
  devlibCloseDeviceStream(stream);
  std::vector<size_t> sizes;
  for (const Bytes& read : reader->log.Reads()) sizes.push_back(read.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{7, 1024, 1024, 5, 40}));
  EXPECT_EQ(reader->log.Joined(), expected);
}

TEST_F(DaqxTest, BytesThatAreNoWholePacketAreAnsweredAsOne) {
  OpenDaqx();
  const struct {
    Bytes write;
    uint8_t command;
    uint8_t requestSequence;
  } rows[] = {
      {{0x41}, 0, 0},                   // too short for a header
      {{0x41, 2, 9, 0, 0x50}, 0x50, 9},  // length below 4
      {{0x41, 40, 8, 0, 0x51}, 0x51, 8}, // length beyond the write
      {{0x41, 4, 7, 0x4C}, 0, 7},        // a header alone: no command byte
  };
  Bytes expected;
  uint8_t replySequence = 0;
  for (const auto& row : rows) {
    Exchange(row.write, 7);
    const Bytes ack = expectedAck(replySequence++, row.command, row.requestSequence);
    expected.insert(expected.end(), ack.begin(), ack.end());
  }
  EXPECT_EQ(log_.Joined(), expected);
}

TEST_F(DaqxTest, DataRateSendsNumberedChecksummedPackets) {
  setenv("XELBSIM_DAQ_RATE", "500", 1);
  OpenDaqx();
  ASSERT_TRUE(log_.WaitForBytes(30 * 16));
  devlibCloseDeviceStream(stream_);
  const std::vector<Bytes> packets = splitPackets(log_.Joined());
  ASSERT_GE(packets.size(), 30u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = packets[i];
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p[0], 0x44);
    EXPECT_EQ(p[2], static_cast<uint8_t>(i));
    EXPECT_EQ(p[3], expectedChecksum(p));
    EXPECT_EQ(p[4], 0x30);
    const uint32_t sample = p[5] | p[6] << 8 | p[7] << 16 | static_cast<uint32_t>(p[8]) << 24;
    EXPECT_EQ(sample, i);
  }
}

// A read callback that holds the first read for kHoldMs, then records.
constexpr int kHoldMs = 100;
struct HeldOnce {
  std::atomic<bool> held{false};
  ReadLog log;
};
int32_t holdFirstReadOnce(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  auto* reader = reinterpret_cast<HeldOnce*>(context);
  if (!reader->held.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
  }
  return recordRead(bytes, count, reinterpret_cast<uintptr_t>(&reader->log));
}

// A delivery thread held up in a callback makes the ticks it missed
// afterwards, and its queue holds them: no sample is lost across a 100 ms
// hold. With XELBSIM_REPORT_DELAYS the close says how late the thread ran
// (at least the hold, less one period) and that nothing was dropped.
TEST_F(DaqxTest, DataHeldUpByASlowReaderIsKeptAndTheDelayReported) {
  setenv("XELBSIM_DAQ_RATE", "2000", 1);
  setenv("XELBSIM_DAQ_SIZE", "253", 1);
  setenv("XELBSIM_REPORT_DELAYS", "1", 1);
  ASSERT_NE(Start(), 0u);
  char name[220];
  ASSERT_TRUE(findFirst(library_, kDeviceTypeDaqx, name, sizeof name));
  // Outlives the stream, also when an assertion ends the test before the close.
  static HeldOnce* const reader = new HeldOnce;
  const XelbHandle stream = devlibOpenDeviceStream(library_, name, holdFirstReadOnce, 4,
                                                   reinterpret_cast<uintptr_t>(reader));
  ASSERT_NE(stream, 0u);
  // 600 packets: well past the hold (which spans about 200).
  ASSERT_TRUE(reader->log.WaitFor([](const std::vector<Bytes>& reads) {
    size_t total = 0;
    for (const Bytes& read : reads) total += read.size();
    return total >= 600u * 253u;
  }));
  testing::internal::CaptureStderr();
  devlibCloseDeviceStream(stream);
  const std::string report = testing::internal::GetCapturedStderr();

  const std::vector<Bytes> packets = splitPackets(reader->log.Joined());
  ASSERT_GE(packets.size(), 600u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& p = packets[i];
    ASSERT_EQ(p.size(), 253u) << i;
    const uint32_t sample = p[5] | p[6] << 8 | p[7] << 16 | static_cast<uint32_t>(p[8]) << 24;
    ASSERT_EQ(sample, i);
  }
  long long lateUs = -1;
  unsigned long long dropped = 1;
  unsigned long long skipped = 1;
  const size_t at = report.find("delivery: latest tick ");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at,
                        "delivery: latest tick %lld us late, %llu units dropped, %llu ticks "
                        "skipped",
                        &lateUs, &dropped, &skipped),
            3)
      << report;
  EXPECT_GE(lateUs, kHoldMs * 1000 - 500);  // one period is 500 us
  EXPECT_EQ(dropped, 0u);
}

struct DataSizeRow {
  const char* name;
  const char* setting;
  size_t length;  // of every data packet
};

void PrintTo(const DataSizeRow& row, std::ostream* os) { *os << row.name; }

class DaqxSizeTest : public DaqxTest, public testing::WithParamInterface<DataSizeRow> {};

// XELBSIM_DAQ_SIZE sets the data packets' length (clamped to 8..253): the
// header, as much of the sample number as fits, then sample values.
TEST_P(DaqxSizeTest, DataPacketsHaveTheConfiguredLength) {
  const size_t length = GetParam().length;
  setenv("XELBSIM_DAQ_RATE", "2000", 1);
  setenv("XELBSIM_DAQ_SIZE", GetParam().setting, 1);
  OpenDaqx();
  ASSERT_TRUE(log_.WaitForBytes(20 * length));
  devlibCloseDeviceStream(stream_);
  const std::vector<Bytes> packets = splitPackets(log_.Joined());
  ASSERT_GE(packets.size(), 20u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = packets[i];
    ASSERT_EQ(p.size(), length);
    EXPECT_EQ(p[0], 0x44);
    EXPECT_EQ(p[2], static_cast<uint8_t>(i));
    EXPECT_EQ(p[3], expectedChecksum(p));
    EXPECT_EQ(p[4], 0x30);
    for (size_t b = 5; b < length && b < 9; ++b) {
      EXPECT_EQ(p[b], static_cast<uint8_t>(i >> (8 * (b - 5))));
    }
    for (size_t v = 9; v < length; ++v) {
      EXPECT_EQ(p[v], static_cast<uint8_t>(i + 37 * (v - 9)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DaqxSizeTest,
    testing::Values(DataSizeRow{"Shortest", "8", 8}, DataSizeRow{"WholeSample", "9", 9},
                    DataSizeRow{"Default", "16", 16}, DataSizeRow{"Longest", "253", 253},
                    DataSizeRow{"AboveTheRange", "300", 253},
                    DataSizeRow{"AboveThirtyTwoBits", "99999999999999999999", 253},
                    DataSizeRow{"BelowTheRange", "3", 8}),
    [](const testing::TestParamInfo<DataSizeRow>& info) { return std::string(info.param.name); });

TEST_F(DaqxTest, BadSumSpoilsEveryKthDataPacket) {
  setenv("XELBSIM_DAQ_RATE", "500", 1);
  setenv("XELBSIM_DAQ_BADSUM", "3", 1);
  OpenDaqx();
  ASSERT_TRUE(log_.WaitForBytes(12 * 16));
  devlibCloseDeviceStream(stream_);
  const std::vector<Bytes> packets = splitPackets(log_.Joined());
  ASSERT_GE(packets.size(), 12u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const bool spoiled = (i + 1) % 3 == 0;
    const uint8_t right = expectedChecksum(packets[i]);
    EXPECT_EQ(packets[i][3], spoiled ? static_cast<uint8_t>(right + 1) : right);
  }
}

TEST_F(DaqxTest, RepliesAndDataShareTheStreamIntact) {
  setenv("XELBSIM_DAQ_RATE", "1000", 1);
  OpenDaqx();
  for (uint8_t sequence = 0; sequence < 10; ++sequence) {
    Write(sequence == 0 ? initRequest(0x70) : makePacket(0x41, sequence, {0x60}));
  }
  // Whatever the cutting into reads, the byte stream is whole packets.
  ASSERT_TRUE(log_.WaitFor([](const std::vector<Bytes>& reads) {
    Bytes all;
    for (const Bytes& r : reads) all.insert(all.end(), r.begin(), r.end());
    int replies = 0;
    for (const Bytes& p : splitPackets(all)) replies += p[0] != 0x44;
    return replies == 10;
  }));
  devlibCloseDeviceStream(stream_);
  uint8_t expectedReply = 0;
  for (const Bytes& p : splitPackets(log_.Joined())) {
    EXPECT_EQ(p[3], expectedChecksum(p));
    if (p[0] == 0x44) continue;
    EXPECT_EQ(p[2], expectedReply++);
  }
  EXPECT_EQ(expectedReply, 10);
}

}  // namespace

namespace {

// Acknowledges made while data packets stream are exact, whatever storage of
// delivered data packets they are built on.
TEST_F(DaqxTest, AcknowledgesAmidStreamingDataAreExact) {
  setenv("XELBSIM_DAQ_RATE", "20000", 1);
  setenv("XELBSIM_DAQ_SIZE", "253", 1);
  OpenDaqx();
  ASSERT_TRUE(log_.WaitForBytes(20 * 253));  // data units delivered before the writes
  Bytes expected;
  for (uint8_t sequence = 0; sequence < 20; ++sequence) {
    Write(makePacket(0x41, sequence, {static_cast<uint8_t>(0x60 + sequence)}));
    const Bytes ack = expectedAck(sequence, static_cast<uint8_t>(0x60 + sequence), sequence);
    expected.insert(expected.end(), ack.begin(), ack.end());
  }
  ASSERT_TRUE(log_.WaitFor([](const std::vector<Bytes>& reads) {
    Bytes all;
    for (const Bytes& r : reads) all.insert(all.end(), r.begin(), r.end());
    int replies = 0;
    for (const Bytes& p : splitPackets(all)) replies += p[0] != 0x44;
    return replies >= 20;
  }));
  devlibCloseDeviceStream(stream_);
  Bytes replies;
  for (const Bytes& p : splitPackets(log_.Joined())) {
    if (p[0] == 0x44) {
      EXPECT_EQ(p.size(), 253u);
      continue;
    }
    replies.insert(replies.end(), p.begin(), p.end());
  }
  EXPECT_EQ(replies, expected);
}

}  // namespace
