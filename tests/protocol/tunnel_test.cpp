// Child tunnels: device lookup, the read callbacks' packets, sequence numbers
// and size rules, and the host-to-child write.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/managerstate.h"
#include "protocol/tunnel.h"
#include "protocol_fixture.h"

namespace {

// The data packet to the host, built field by field.
Bytes expectedData(uint32_t handle, uint8_t sequence, const Bytes& data) {
  // The length byte counts the whole packet, so it is the data plus 8: four header bytes and four
  // handle bytes. An 8-byte report gives 16. The fourth byte stays 0 until the sum is known.
  Bytes packet = {0x60, static_cast<uint8_t>(data.size() + 8), sequence, 0};
  const Bytes h = handleBytes(handle);
  packet.insert(packet.end(), h.begin(), h.end());
  packet.insert(packet.end(), data.begin(), data.end());
  packet[3] = sumExceptChecksum(packet);
  return packet;
}

Bytes report(uint8_t first) { return {first, 1, 2, 3, 4, 5, 6, 7}; }

class TunnelTest : public ProtocolTest {
 protected:
  // Controller 0x77 without the stream, then a child of the given name.
  const FakeStream* openOneChild(uint32_t handle, const std::string& name) {
    openController(0x77, false);
    const Bytes reply = openChild(handle, name);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed open
    // therefore runs on, and the tests check the returned pointer for null.
    EXPECT_EQ(innerReplyType(reply), 0x98);
    return fakeStreamByContext(handle);
  }
};

TEST_F(TunnelTest, FindFirstDeviceOfTypeGivesTheFirstNameAndReleasesTheList) {
  char name[220];
  EXPECT_TRUE(findFirstDeviceOfType(3, name, sizeof name));
  EXPECT_STREQ(name, "HIDdev#A");
  EXPECT_TRUE(fakeDevlib().lists.empty());
  // The buffer still holds the first name here, so the empty string below shows that a failed
  // lookup clears it.
  EXPECT_FALSE(findFirstDeviceOfType(4, name, sizeof name));
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(fakeDevlib().lists.empty());
  // An empty set of lists would also result if none had been opened; the call log shows that the
  // close did happen.
  EXPECT_EQ(fakeCallIndex("closeList 3") >= 0, true);
  fakeDevlib().failures.insert(kFailOpenList);
  EXPECT_FALSE(findFirstDeviceOfType(3, name, sizeof name));
}

TEST_F(TunnelTest, HidReportsWaitForTheFirstResponseThenFlowInSequence) {
  const FakeStream* stream = openOneChild(0xC0FFEE, "Drell");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->callback, &TunneledHIDDeviceReadCallback);

  testing::internal::CaptureStdout();
  // Accepted with 0 but dropped, not queued: the packets checked below start with the 0x80 report,
  // which gets sequence 0.
  EXPECT_EQ(fakeStreamDeliver(*stream, report(0x12)), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fakeStreamDeliver(*stream, report(0x80)), 0);
  EXPECT_EQ(fakeStreamDeliver(*stream, report(0x12)), 0);
  EXPECT_EQ(fakeStreamDeliver(*stream, report(0x41)), 0);  // a response, not the init response
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Drell Init Response \n");
  EXPECT_EQ(sent(), (std::vector<Bytes>{expectedData(0xC0FFEE, 0, report(0x80)),
                                        expectedData(0xC0FFEE, 1, report(0x12)),
                                        expectedData(0xC0FFEE, 2, report(0x41))}));
  DeviceTableEntry entry{};
  ASSERT_TRUE(deviceTableFind(0xC0FFEE, &entry));
  // The entry holds the next number to use: 0, 1 and 2 went out, and the dropped report took none.
  EXPECT_EQ(entry.sequence, 3);
  EXPECT_EQ(entry.responseSeen, 1);
}

TEST_F(TunnelTest, HidReadOfWrongSizeIsRefusedAndReportedOnce) {
  const FakeStream* stream = openOneChild(0x31, "Drell");
  ASSERT_NE(stream, nullptr);
  testing::internal::CaptureStdout();
  // Nine bytes of 0x01, one more than a report. The three refusals all return -1, yet the captured
  // text holds only the first one's line.
  EXPECT_EQ(fakeStreamDeliver(*stream, Bytes(9, 0x01)), -1);
  EXPECT_EQ(fakeStreamDeliver(*stream, Bytes(9, 0x01)), -1);
  EXPECT_EQ(fakeStreamDeliver(*stream, Bytes{}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TunneledHIDDeviceReadCallback numBytes = 9 \n");
  EXPECT_TRUE(sent().empty());
}

// One delivery size and its outcome. The row is delivered twice, so result holds for both calls
// and output is all the text the two print together.
struct BlockRow {
  const char* name;
  uint32_t count;
  int32_t result;
  std::string output;
};

void PrintTo(const BlockRow& row, std::ostream* os) { *os << row.name; }

class BlockReadTest : public TunnelTest, public testing::WithParamInterface<BlockRow> {};

TEST_P(BlockReadTest, ForwardsUpTo245Bytes) {
  const BlockRow& row = GetParam();
  const FakeStream* stream = openOneChild(0x4242, "SerialDev#B");  // type 9
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->callback, &TunneledDeviceReadCallback);
  Bytes data(row.count);
  // Multiples of 7 modulo 256 do not repeat within 245 bytes, so a shifted or misplaced byte
  // shows.
  for (uint32_t i = 0; i < row.count; ++i) data[i] = static_cast<uint8_t>(i * 7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(fakeStreamDeliver(*stream, data), row.result);
  EXPECT_EQ(fakeStreamDeliver(*stream, data), row.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), row.output);
  // An empty read counts as success and still sends a packet, of just 8 bytes; at 245 bytes the
  // length byte is 253.
  if (row.result == 0) {
    EXPECT_EQ(sent(), (std::vector<Bytes>{expectedData(0x4242, 0, data),
                                          expectedData(0x4242, 1, data)}));
  } else {
    EXPECT_TRUE(sent().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockReadTest,
    testing::Values(BlockRow{"Empty", 0, 0, ""}, BlockRow{"Max245", 245, 0, ""},
                    BlockRow{"Over245", 246, -1,
                             "XelbDevMgr TunneledDeviceReadCallback numBytes = 246 \n"}),
    [](const testing::TestParamInfo<BlockRow>& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, ReadForClosedChildIsRefused) {
  const FakeStream* stream = openOneChild(0x55, "Serial");
  ASSERT_NE(stream, nullptr);
  const FakeStream copy = *stream;
  hostSends(makeTunnel(0x77, 0, makeCommand(0x71, 9, handleBytes(0x55))));
  runUntilQuiet();
  // Drops what the open and the close sent, so the empty check below speaks only of the late
  // reads.
  clearSent();
  EXPECT_EQ(fakeStreamDeliver(copy, {1, 2, 3}), -1);
  EXPECT_EQ(TunneledHIDDeviceReadCallback(report(0x80).data(), 8, 0x55), -1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(deviceTableCount(), 1u);  // a late write-back adds nothing
}

TEST_F(TunnelTest, HostBytesReachTheChildUnchangedAndFailuresStayQuiet) {
  const FakeStream* stream = openOneChild(0x66, "Serial");
  ASSERT_NE(stream, nullptr);
  // The payload includes 0x71, the byte that closes a child when sent as a command to the
  // controller; here it must pass through as plain data.
  const Bytes data = {0x70, 0x71, 0x72, 0x73, 0, 0xFF, 1, 2, 3, 4, 5, 6};
  const Bytes packet = makeTunnel(0x66, 3, data);
  ASSERT_EQ(packet.size(), 20u);
  fakeDevlib().writeResult = 5;  // the library refuses the write
  hostSends(packet);
  runUntilQuiet();
  EXPECT_EQ(fakeWritesTo(stream->handle), std::vector<Bytes>{data});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tunneledDeviceWrite(data.data(), 12, stream->handle), 5);
  // A negative count is refused before it reaches the library: the two writes counted below are
  // the host's and the direct one.
  EXPECT_NE(tunneledDeviceWrite(data.data(), -1, stream->handle), 0);
  EXPECT_EQ(fakeWritesTo(stream->handle).size(), 2u);
}

// A child reads on a library thread while the worker dispatches host data to
// it: every read reaches the host once, in order, with consecutive numbers.
TEST_F(TunnelTest, ReadsOnLibraryThreadKeepConsecutiveSequenceNumbers) {
  const FakeStream* stream = openOneChild(0x1001, "Serial");
  ASSERT_NE(stream, nullptr);
  const XelbReadCallback callback = stream->callback;
  constexpr int kReads = 300;
  std::atomic<bool> done{false};
  std::thread library([&] {
    for (int i = 0; i < kReads; ++i) {
      // The read's number, low byte first, so reads 256 apart still differ: 299 gives 0x2B, 0x01.
      const uint8_t data[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
      callback(data, 2, 0x1001);
    }
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) {
    hostSends(makeTunnel(0x1001, static_cast<uint8_t>(i), {static_cast<uint8_t>(i)}));
    pass();
  }
  // Joining first means every read has been handed over before the last packets are pumped out.
  library.join();
  runUntilQuiet();
  const std::vector<Bytes> packets = sent();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kReads));
  for (int i = 0; i < kReads; ++i) {
    // The sequence is one byte and wraps: read 256 carries sequence 0 and data 0, 1.
    ASSERT_EQ(packets[static_cast<size_t>(i)],
              expectedData(0x1001, static_cast<uint8_t>(i),
                           {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}))
        << i;
  }
}

}  // namespace
