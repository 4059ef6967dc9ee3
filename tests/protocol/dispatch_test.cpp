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

// Builds the 7-byte refusal the tests compare against. The checksum slot at offset 3 starts as 0
// and is then filled with the sum of the six other bytes, cut to 8 bits: for (0, 0x05, 0x21, 48)
// that is 156+7+0+5+33+48 = 249, or 0xF9.
Bytes expectedRefusal(uint8_t sequence, uint8_t command, uint8_t requestSequence, uint8_t code) {
  Bytes reply = {0x9C, 7, sequence, 0, command, requestSequence, code};
  reply[3] = static_cast<uint8_t>(0x9C + 7 + sequence + command + requestSequence + code);
  return reply;
}

// The length byte 26 covers 6 leading bytes plus the 20 characters of the pattern, so a change to
// the pattern's length must change it too. The checksum goes in last because the sum takes in the
// pattern.
Bytes expectedInitReply(uint8_t sequence, uint8_t requestSequence) {
  const std::string pattern = "XELBDEVMGR-READY-V1!";
  Bytes reply = {0xB8, 26, sequence, 0, 26, requestSequence};
  reply.insert(reply.end(), pattern.begin(), pattern.end());
  reply[3] = sumExceptChecksum(reply);
  return reply;
}

// The two refusals use up reply sequences 0 and 1 before the INIT is queued. The INIT's reply then
// carries 0 again, and the refusal after it carries 1, so the restart lasts beyond the INIT reply
// itself.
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
  // The last packet was released, so the framer can assemble the next one.
  EXPECT_EQ(framerState(), kFramerAssembling);
}

TEST_F(ProtocolTest, ReplySequenceWrapsFrom255ToZero) {
  // 257 requests are the fewest that show the wrap: reply 255 carries 255 and reply 256 carries 0.
  // The request sequence wraps with it, as the cast turns 256 into 0.
  for (int i = 0; i < 257; ++i) hostSends(makePacket(0x40, static_cast<uint8_t>(i), {0x05}));
  // The bound makes a stalled queue fail the count below instead of looping forever; 300 leaves
  // room for one packet per pass.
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
  // Both packets arrive whole, header and checksum included, and in the order sent. With the
  // stream open even an INIT is passed on, not answered here.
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

TEST_F(ProtocolTest, ControllerOpenByNameIgnoresTheOuterHandle) {
  const Bytes open = makeTunnel(0xDEAD, 0, makeOpenCommand(0x11, 0x0C0C0C0C, "Controller"));
  // Offset 8 skips the tunnel's header and handle; offset 9 of the inner packet, after its header,
  // command code and handle, is the name's length byte: 10 letters and the NUL.
  ASSERT_EQ(open[8 + 9], 11);
  hostSends(open);
  runUntilQuiet();
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 1u);
  // The reply goes to the handle named inside the open command, not to the outer 0xDEAD.
  EXPECT_EQ(replies[0], expectedControllerReply(0x0C0C0C0C, 0, 0x98, 0x70, 0x11, 0));
  EXPECT_EQ(deviceTableControllerHandle(), 0x0C0C0C0Cu);
  EXPECT_TRUE(daqIsOpen());  // 0x70 always wants the stream
}

// A tunnel packet that no open handle takes, or that names the Controller
// without opening it, is dumped as an orphan and changes nothing: no reply,
// no table entry, no stream, and an open Controller stays idle.
struct OrphanRow {
  const char* name;
  bool controllerOpen;  // the Controller open on handle 0x77, without the stream
  Bytes packet;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const OrphanRow& row, std::ostream* os) { *os << row.name; }

class OrphanTest : public ProtocolTest, public testing::WithParamInterface<OrphanRow> {};

TEST_P(OrphanTest, IsDumpedAndChangesNothing) {
  const OrphanRow& row = GetParam();
  if (row.controllerOpen) {
    // A failed ASSERT inside the helper returns only from the helper; this macro ends the test
    // too, so the checks below never run on a half-opened Controller.
    ASSERT_NO_FATAL_FAILURE(openController(0x77, false));
  }
  testing::internal::CaptureStdout();
  hostSends(row.packet);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Discarding orphaned tunnel packet.", row.packet));
  EXPECT_TRUE(sent().empty());
  // The one entry allowed is the Controller that the row opened beforehand.
  EXPECT_EQ(deviceTableCount(), row.controllerOpen ? 1u : 0u);
  EXPECT_FALSE(daqIsOpen());
  EXPECT_EQ(controllerState(), kControllerIdle);
}

INSTANTIATE_TEST_SUITE_P(
    Orphans, OrphanTest,
    testing::Values(
        OrphanRow{"UnknownHandle", false, makeTunnel(0x1234, 9, makeCommand(0x73, 1, {}))},
        // The name's length byte must count "Controller" and its NUL (11).
        OrphanRow{"ControllerNameWithOtherLengthByte", false,
                  makeTunnel(0xDEAD, 0, makeOpenCommand(0x11, 0x0C0C0C0C, "Controller", 9))},
        // 6 bytes: half a handle.
        OrphanRow{"TunnelShorterThanItsWrapper", true, makePacket(0x60, 3, {0x77, 0x00})},
        // Inner packet of 4 bytes: no command code.
        OrphanRow{"ControllerPacketWithoutCommandCode", true,
                  makeTunnel(0x77, 3, {0x60, 0x04, 0x01, 0x65})}),
    [](const testing::TestParamInfo<OrphanRow>& info) { return std::string(info.param.name); });

// ---- Bad input from the host ----------------------------------------------

TEST_F(ProtocolTest, DaqCommandWithoutCommandByteIsRefusedWithCodeZero) {
  // The earlier packet leaves 0x05 at offset 4 of the framer's buffer.
  hostSends(makePacket(0x40, 1, {0x05}));
  hostSends(makePacket(0x40, 2, {}));
  testing::internal::CaptureStdout();
  runUntilQuiet();
  testing::internal::GetCapturedStdout();
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 2u);
  // Offset 4 lies past the end of this 4-byte packet, so the refusal must name command 0 and not
  // the 0x05 left there by the packet before.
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
  // Both handles are noted before the packet is sent, so that the checks afterwards can tell the
  // same streams from reopened ones.
  const XelbHandle childStream = child->handle;
  const XelbHandle daqxStream = fakeDaqxStream()->handle;
  const Bytes& inner = GetParam().inner;

  testing::internal::CaptureStdout();
  hostSends(makeTunnel(0x500, 4, inner));
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sent().empty());
  // Exactly one write is expected, holding the inner bytes without the tunnel's wrapper. The Empty
  // row therefore expects one write of zero bytes, not the absence of a write.
  EXPECT_EQ(fakeWritesTo(childStream), std::vector<Bytes>{inner});
  EXPECT_EQ(deviceTableCount(), 2u);
  // The LooksLikeControllerOpen row names handle 0x99; had its data been obeyed as a command, the
  // Controller would no longer be on 0x77.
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
