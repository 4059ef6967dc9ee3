// xelbhost replay's script: packets cut from segments, sorted into
// channels by what the host sent, and the per-channel comparison.
#include "tools/xelbhost/replayscript.h"

#include <gtest/gtest.h>

#include "tools/xelbhost/packets.h"

namespace {

// Tests how a replay script is made and judged, using packets built in memory. PacketCutter turns
// stream pieces back into packets, Channeler names the channel of each, buildHostScript applies
// this to a whole conversation, and compareChannels lists where two sets of channels differ. Order
// matters throughout: a handle counts as a Controller's only after the host's open has been passed
// to Sent, so the same packet can change channel.
capturefile::HostSegment segment(bool fromHost, const Bytes& bytes, int64_t micros = 0) {
  return capturefile::HostSegment{micros, 0, fromHost, bytes};
}

// Packets back to back, as a byte stream delivers them, with no boundaries but their length bytes.
Bytes join(const std::vector<Bytes>& packets) {
  Bytes all;
  for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PacketCutter, PacketsSplitAcrossPiecesComeOutWhole) {
  const Bytes a = makePacket(0x44, 1, Bytes(12, 0xAA));
  const Bytes b = makePacket(0x98, 2, {0x05, 0x01, 0x00});
  const Bytes all = join({a, b, a});
  // The stream is 16 + 7 + 16 = 39 bytes and is cut at every place from 1 to 38. That covers a cut
  // before the first length byte (1), inside a payload, and exactly between two packets (16 and
  // 23).
  for (size_t cut = 1; cut < all.size(); ++cut) {
    PacketCutter cutter;
    std::vector<Bytes> packets;
    cutter.Add(all.data(), cut, &packets);
    cutter.Add(all.data() + cut, all.size() - cut, &packets);
    ASSERT_EQ(packets, (std::vector<Bytes>{a, b, a})) << "cut at " << cut;
    // Nothing may be left over once the last packet is whole.
    EXPECT_EQ(cutter.Waiting(), 0u);
  }
}

TEST(Channeler, ControllerTunnelsAreAnswersChildTunnelsTheirOwnChannel) {
  Channeler channeler;
  const Bytes childData = makeTunnel(0, 2, {0x68, 0x69});
  const Bytes controllerReply = makeTunnel(0, 1, makePacket(0x98, 0, {0x70, 1, 0}));
  // Before the host opened a Controller under 1, handle 1 is a child's.
  EXPECT_EQ(channeler.ChannelOf(controllerReply), "handle 1");
  // Opening child 2 through Controller 1 must not make 2 a Controller. Opening 5 as a second
  // Controller must not make the channeler forget 1.
  channeler.Sent(makeTunnel(1, 1, makeOpenController(1, 1)));
  channeler.Sent(makeTunnel(2, 1, makeOpenChild(2, 2, "Serial SIM 1")));
  channeler.Sent(makeTunnel(3, 5, makeOpenControllerOnly(3, 5, false)));
  const struct {
    Bytes packet;
    const char* channel;
  } cases[] = {
      {controllerReply, "answers"},
      {makeTunnel(0, 5, makePacket(0x9c, 0, {0x70, 2, 54})), "answers"},
      {childData, "handle 2"},
      {makePacket(0x44, 0, Bytes(12, 1)), "daqx"},
      {makePacket(0x98, 0, {0x05, 2, 0}), "answers"},
      {makePacket(0xb8, 0, Bytes(22, 0)), "answers"},
  };
  for (const auto& c : cases) EXPECT_EQ(channeler.ChannelOf(c.packet), c.channel);
}

TEST(HostScript, EachSendKnowsWhatTheHostHadReceivedBeforeIt) {
  capturefile::HostConversation conversation;
  const Bytes open = makeTunnel(1, 1, makeOpenController(1, 1));
  const Bytes ack = makeTunnel(0, 1, makePacket(0x98, 0, {0x70, 1, 0}));
  const Bytes data = makePacket(0x44, 0, Bytes(12, 7));
  const Bytes child = makeTunnel(0, 2, {0x68});
  // The acknowledge is 8 + 7 = 15 bytes and each data packet 16, so the cut at 20 leaves five
  // bytes of the first data packet waiting for the next segment.
  const Bytes all = join({ack, data, data});
  conversation.segments = {
      segment(true, open, 100),
      // The bridge's bytes cut mid-packet across segments.
      segment(false, Bytes(all.begin(), all.begin() + 20), 200),
      segment(false, Bytes(all.begin() + 20, all.end()), 300),
      segment(true, makeDaq(2, {0x05}), 400),
      segment(false, child, 500),
  };
  conversation.departed = true;
  const HostScript script = buildHostScript(conversation);
  ASSERT_EQ(script.sends.size(), 2u);
  EXPECT_EQ(script.sends[0].micros, 0);
  EXPECT_TRUE(script.sends[0].receivedBefore.empty());
  // Times count from the first segment: 400 - 100 = 300.
  EXPECT_EQ(script.sends[1].micros, 300);
  // Counts whole packets per channel up to this send. The child's data arrives later, so it has no
  // entry here, though it does appear in script.received below.
  EXPECT_EQ(script.sends[1].receivedBefore,
            (std::map<std::string, size_t>{{"answers", 1}, {"daqx", 2}}));
  EXPECT_EQ(script.received.at("answers"), std::vector<Bytes>{ack});
  EXPECT_EQ(script.received.at("daqx"), (std::vector<Bytes>{data, data}));
  EXPECT_EQ(script.received.at("handle 2"), std::vector<Bytes>{child});
  EXPECT_TRUE(script.departed);
}

// Packets are compared by position within their channel, and index counts from 1. A channel found
// on one side only gives a missing or extra entry for its packet.
TEST(CompareChannels, MissingExtraAndChangedPacketsPerChannel) {
  const Bytes a{1, 2, 3, 4}, b{1, 2, 3, 5}, c{9, 9, 9, 9};
  const Channels expected = {{"answers", {a, b}}, {"daqx", {a, a}}, {"handle 2", {c}}};
  const Channels received = {{"answers", {a, c}}, {"daqx", {a}}, {"handle 3", {b}}};
  const std::vector<Difference> d = compareChannels(expected, received);
  // Must stop the test on a wrong count, because the loop indexes want by the size of d.
  ASSERT_EQ(d.size(), 4u);
  const struct {
    Difference::Kind kind;
    const char* channel;
    size_t index;
    Bytes expected, received;
  } want[] = {
      {Difference::kChanged, "answers", 2, b, c},
      {Difference::kMissing, "daqx", 2, a, {}},
      {Difference::kMissing, "handle 2", 1, c, {}},
      {Difference::kExtra, "handle 3", 1, {}, b},
  };
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].kind, want[i].kind) << i;
    EXPECT_EQ(d[i].channel, want[i].channel) << i;
    EXPECT_EQ(d[i].index, want[i].index) << i;
    EXPECT_EQ(d[i].expected, want[i].expected) << i;
    EXPECT_EQ(d[i].received, want[i].received) << i;
  }
  EXPECT_TRUE(compareChannels(expected, expected).empty());
}

}  // namespace
