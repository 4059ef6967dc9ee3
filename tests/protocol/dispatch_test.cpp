// Dispatch of finished packets: the INIT reply, top-level refusals, the DAQX
// stream, tunnel routing by handle and the bad-input mends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostlink/hostconnection.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/framer.h"
#include "protocol_fixture.h"

namespace {

Bytes expectedRefusal(uint8_t sequence, uint8_t command, uint8_t requestSequence, uint8_t code) {
  Bytes reply = {0x9C, 7, sequence, 0, command, requestSequence, code};
  reply[3] = static_cast<uint8_t>(0x9C + 7 + sequence + command + requestSequence + code);
  return reply;
}

Bytes expectedInitReply(uint8_t sequence, uint8_t requestSequence) {
  const std::string pattern = "XELBDEVMGR-READY-V1!";
  Bytes reply = {0xB8, 26, sequence, 0, 26, requestSequence};
  reply.insert(reply.end(), pattern.begin(), pattern.end());
  unsigned sum = 0;
  for (size_t i = 0; i < reply.size(); ++i) {
    if (i != 3) sum += reply[i];
  }
  reply[3] = static_cast<uint8_t>(sum);
  return reply;
}

TEST_F(ProtocolTest, InitWithStreamClosedIsAnsweredWithSequenceRestartedAtZero) {
  hostSends(makePacket(0x40, 0x21, {0x05}));
  hostSends(makePacket(0x40, 0x22, {0x06}));
  testing::internal::CaptureStdout();
  runUntilQuiet();
  hostSends(makeInitRequest(0x40, 0x33));
  runUntilQuiet();
  hostSends(makePacket(0x40, 0x23, {0x07}));
  runUntilQuiet();
  testing::internal::GetCapturedStdout();

  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], expectedRefusal(0, 0x05, 0x21, 48));
  EXPECT_EQ(replies[1], expectedRefusal(1, 0x06, 0x22, 48));
  EXPECT_EQ(replies[2], expectedInitReply(0, 0x33));
  EXPECT_EQ(replies[3], expectedRefusal(1, 0x07, 0x23, 48));
  EXPECT_EQ(framerState(), kFramerAssembling);
}

TEST_F(ProtocolTest, ReplySequenceWrapsFrom255ToZero) {
  for (int i = 0; i < 257; ++i) hostSends(makePacket(0x40, static_cast<uint8_t>(i), {0x05}));
  for (int i = 0; i < 300 && hostBytesAvailable() > 0; ++i) pass();
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 257u);
  EXPECT_EQ(replies[255], expectedRefusal(255, 0x05, 255, 48));
  EXPECT_EQ(replies[256], expectedRefusal(0, 0x05, 0, 48));
}

TEST_F(ProtocolTest, DaqPacketsGoToTheOpenStreamAndNothingIsAnswered) {
  ASSERT_TRUE(daqOpen());
  const FakeStream* daqx = fakeDaqxStream();
  ASSERT_NE(daqx, nullptr);
  const Bytes init = makeInitRequest(0x40, 4);
  const Bytes command = makePacket(0x41, 5, {0x05, 0x01, 0x02});
  testing::internal::CaptureStdout();
  hostSends(init);
  hostSends(command);
  runUntilQuiet();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fakeWritesTo(daqx->handle), (std::vector<Bytes>{init, command}));
}

TEST_F(ProtocolTest, ReplyAndUnknownClassesFromTheHostAreConsumedSilently) {
  testing::internal::CaptureStdout();
  hostSends(makePacket(0x98, 1, {0x70, 0, 0}));
  hostSends(makePacket(0xB8, 2, {0x1A}));
  hostSends(makePacket(0x00, 3, {0x01}));
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(fakeDevlib().writes.empty());
  EXPECT_EQ(framerState(), kFramerAssembling);
}

TEST_F(ProtocolTest, TunnelForUnknownHandleIsDumpedAsOrphan) {
  const Bytes packet = makeTunnel(0x1234, 9, makeCommand(0x73, 1, {}));
  testing::internal::CaptureStdout();
  hostSends(packet);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Discarding orphaned tunnel packet.", packet));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(deviceTableCount(), 0u);
}

TEST_F(ProtocolTest, ControllerOpenByNameIgnoresTheOuterHandle) {
  const Bytes open = makeTunnel(0xDEAD, 0, makeOpenCommand(0x11, 0x0C0C0C0C, "Controller"));
  ASSERT_EQ(open[8 + 9], 11);
  hostSends(open);
  runUntilQuiet();
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], expectedControllerReply(0x0C0C0C0C, 0, 0x98, 0x70, 0x11, 0));
  EXPECT_EQ(deviceTableControllerHandle(), 0x0C0C0C0Cu);
  EXPECT_TRUE(daqIsOpen());  // 0x70 always wants the stream
}

TEST_F(ProtocolTest, ControllerNameWithOtherLengthByteIsNoOpen) {
  const Bytes open = makeTunnel(0xDEAD, 0, makeOpenCommand(0x11, 0x0C0C0C0C, "Controller", 9));
  testing::internal::CaptureStdout();
  hostSends(open);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Discarding orphaned tunnel packet.", open));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(deviceTableCount(), 0u);
  EXPECT_FALSE(daqIsOpen());
}

// ---- Bad input from the host ----------------------------------------------

TEST_F(ProtocolTest, TunnelShorterThanItsWrapperIsDroppedAsOrphan) {
  openController(0x77, false);
  const Bytes shortTunnel = makePacket(0x60, 3, {0x77, 0x00});  // 6 bytes, half a handle
  testing::internal::CaptureStdout();
  hostSends(shortTunnel);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Discarding orphaned tunnel packet.", shortTunnel));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controllerState(), kControllerIdle);
}

TEST_F(ProtocolTest, ControllerPacketWithoutCommandCodeIsDroppedAsOrphan) {
  openController(0x77, false);
  const Bytes noCommand = makeTunnel(0x77, 3, {0x60, 0x04, 0x01, 0x65});  // inner: 4 bytes
  testing::internal::CaptureStdout();
  hostSends(noCommand);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Discarding orphaned tunnel packet.", noCommand));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controllerState(), kControllerIdle);
}

TEST_F(ProtocolTest, DaqCommandWithoutCommandByteIsRefusedWithCodeZero) {
  // The earlier packet leaves 0x05 at offset 4 of the framer's buffer.
  hostSends(makePacket(0x40, 1, {0x05}));
  hostSends(makePacket(0x40, 2, {}));
  testing::internal::CaptureStdout();
  runUntilQuiet();
  testing::internal::GetCapturedStdout();
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], expectedRefusal(1, 0x00, 2, 48));
}

// Child data is the child's, whatever it looks like.
struct ChildDataRow {
  const char* name;
  Bytes inner;
};

void PrintTo(const ChildDataRow& row, std::ostream* os) { *os << row.name; }

class ChildDataTest : public ProtocolTest, public testing::WithParamInterface<ChildDataRow> {};

TEST_P(ChildDataTest, PacketForOpenChildIsWrittenUnchanged) {
  openController(0x77, true);
  ASSERT_EQ(openChild(0x500, "Serial"), expectedControllerReply(0x77, 1, 0x98, 0x70, 1, 0));
  const FakeStream* child = fakeStreamByContext(0x500);
  ASSERT_NE(child, nullptr);
  const XelbHandle childStream = child->handle;
  const XelbHandle daqxStream = fakeDaqxStream()->handle;
  const Bytes& inner = GetParam().inner;

  testing::internal::CaptureStdout();
  hostSends(makeTunnel(0x500, 4, inner));
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fakeWritesTo(childStream), std::vector<Bytes>{inner});
  EXPECT_EQ(deviceTableCount(), 2u);
  EXPECT_EQ(deviceTableControllerHandle(), 0x77u);
  EXPECT_EQ(fakeDaqxStream()->handle, daqxStream);
}

INSTANTIATE_TEST_SUITE_P(
    Mends, ChildDataTest,
    testing::Values(
        ChildDataRow{"TwelveBytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        ChildDataRow{"LooksLikeOpenController", {0x60, 0x0A, 0x01, 0x00, 0x72, 9, 0, 0, 0, 1}},
        ChildDataRow{"LooksLikeControllerOpen",
                     makeOpenCommand(2, 0x99, "Controller")},
        ChildDataRow{"Empty", {}}),
    [](const testing::TestParamInfo<ChildDataRow>& info) { return std::string(info.param.name); });

}  // namespace
