// A protocol pass that finishes several packets: over a real byte stream of
// many packets with noise, an INIT, replies from the host and Controller
// commands mixed in, every dump, every device write and every packet for the
// host come out exactly as when each pass finishes one packet, in fewer
// passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/appsession.h"
#include "hostlink/hostconnection.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "protocol_fixture.h"

namespace {

constexpr uint32_t kControllerHandle = 0x77;
constexpr size_t kChunkBytes = 4000;  // fed at a time; the host byte queue holds 9999
constexpr int kPassLimit = 20000;

// What one run left behind.
struct RunRecord {
  std::string output;            // standard output: the dumps
  std::vector<Bytes> writes;     // DAQX stream writes, in order
  std::vector<Bytes> toHost;     // packets handed to hostSend, in order
  int passes = 0;
};

// A DAQX command packet of total length `length` (5..253), numbered.
Bytes daqCommand(uint8_t sequence, int length) {
  Bytes payload(static_cast<size_t>(length - 4));
  payload[0] = 0x05;
  for (size_t i = 1; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(sequence * 7 + i);
  }
  return makePacket(0x40, sequence, payload);
}

// Many packets with noise between them: whole packets of every length, a
// packet with a wrong checksum, stray bytes that an INIT then resynchronises,
// replies and an unknown class from the host (consumed silently), and, with
// withController, Controller commands back to back.
Bytes mixedStream(bool withController) {
  Bytes stream;
  auto add = [&stream](const Bytes& part) { stream.insert(stream.end(), part.begin(), part.end()); };
  for (int i = 0; i < 400; ++i) {
    const uint8_t sequence = static_cast<uint8_t>(i);
    add(daqCommand(sequence, 5 + (i * 37) % 249));
    if (i % 97 == 13) {
      Bytes bad = daqCommand(sequence, 12);
      bad[3] = static_cast<uint8_t>(bad[3] + 1);
      add(bad);  // BAD CHECKSUM
    }
    if (i == 150) {
      add({0x40, 0x30, 0x01, 0x02, 0x03});  // a packet cut short by the INIT: PRE_INIT
      add(makeInitRequest(0x40, 0x5A));
    }
    if (i % 50 == 7) add(makePacket(0x98, sequence, {0x70, 0, 0}));
    if (i % 60 == 11) add(makePacket(0x00, sequence, {0x01, 0x02}));
    if (withController && i % 80 == 40) {
      add(makeTunnel(kControllerHandle, 0, makeCommand(0x75, sequence, {})));
      add(makeTunnel(kControllerHandle, 0, makeCommand(0x75, static_cast<uint8_t>(sequence + 1), {})));
    }
  }
  return stream;
}

// The pass of a loop that finishes one packet at most: framing, dispatch,
// the Controller's step, the sessions' step.
void onePacketPass() {
  framerPoll();
  dispatchPacket();
  controllerStep();
  appSessionStep(&appSessionDaq);
  appSessionStep(&appSessionSplash);
}

class ProtocolPassTest : public ProtocolTest {
 protected:
  // Feeds stream in chunks and runs passes (pass) until each chunk is worked
  // off and the Controller is idle.
  template <typename Pass>
  RunRecord run(const Bytes& stream, Pass pass) {
    RunRecord record;
    const FakeStream* daqx = fakeDaqxStream();
    const size_t writesBefore = daqx != nullptr ? fakeWritesTo(daqx->handle).size() : 0;
    testing::internal::CaptureStdout();
    for (size_t at = 0; at < stream.size(); at += kChunkBytes) {
      const size_t end = std::min(stream.size(), at + kChunkBytes);
      hostSends(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end)));
      while ((hostBytesAvailable() > 0 || controllerState() != kControllerIdle) &&
             record.passes < kPassLimit) {
        pass();
        ++record.passes;
      }
    }
    record.output = testing::internal::GetCapturedStdout();
    EXPECT_LT(record.passes, kPassLimit);
    if (daqx != nullptr) {
      const std::vector<Bytes> all = fakeWritesTo(daqx->handle);
      record.writes.assign(all.begin() + static_cast<long>(writesBefore), all.end());
    }
    record.toHost = sent();
    return record;
  }

  // A fresh system, as a new run of the program would start.
  void restart() {
    TearDown();
    SetUp();
    clearSent();
  }
};

struct PassCase {
  const char* name;
  bool streamOpen;      // the Controller opened the DAQX stream: packets go to the device
  bool withController;  // Controller commands in the stream
};

class ProtocolPassCases : public ProtocolPassTest,
                          public testing::WithParamInterface<PassCase> {};

TEST_P(ProtocolPassCases, SeveralPacketsPerPassLeaveDumpsWritesAndRepliesAsOnePerPass) {
  const PassCase& c = GetParam();
  const Bytes stream = mixedStream(c.withController);

  if (c.streamOpen || c.withController) openController(kControllerHandle, c.streamOpen);
  const RunRecord one = run(stream, onePacketPass);
  restart();
  if (c.streamOpen || c.withController) openController(kControllerHandle, c.streamOpen);
  const RunRecord many = run(stream, [this] { pass(); });

  // The stream really holds what the comparison is about.
  EXPECT_NE(one.output.find("BAD CHECKSUM"), std::string::npos);
  EXPECT_NE(one.output.find("PRE_INIT"), std::string::npos);
  EXPECT_NE(one.output.find("Input from Host - INIT:"), std::string::npos);
  if (c.streamOpen) {
    EXPECT_GE(one.writes.size(), 400u);  // 400 commands and the INIT reach the device
  } else {
    EXPECT_TRUE(one.writes.empty());
    EXPECT_GE(one.toHost.size(), 400u);  // each command refused, the INIT answered
  }

  EXPECT_EQ(many.output, one.output);
  EXPECT_EQ(many.writes, one.writes);
  EXPECT_EQ(many.toHost, one.toHost);
  // Several packets were finished per pass.
  EXPECT_LT(many.passes * 4, one.passes) << many.passes << " passes against " << one.passes;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ProtocolPassCases,
    testing::Values(PassCase{"StreamOpen", true, false},
                    PassCase{"StreamClosed", false, false},
                    PassCase{"StreamOpenWithControllerCommands", true, true},
                    PassCase{"StreamClosedWithControllerCommands", false, true}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// A tunnel packet ends the pass: the Controller's command is taken in and
// stepped before any later packet is framed, as with one packet per pass.
TEST_F(ProtocolPassTest, ControllerCommandEndsThePass) {
  openController(kControllerHandle, true);
  const FakeStream* daqx = fakeDaqxStream();
  ASSERT_NE(daqx, nullptr);
  const Bytes first = daqCommand(1, 9);
  const Bytes second = daqCommand(2, 30);
  const Bytes after = daqCommand(3, 9);
  hostSends(first);
  hostSends(second);
  hostSends(makeTunnel(kControllerHandle, 0, makeCommand(0x75, 0x09, {})));
  hostSends(after);

  pass();
  EXPECT_EQ(fakeWritesTo(daqx->handle), (std::vector<Bytes>{first, second}));
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(kControllerHandle, 1, 0x9C, 0x75,
                                                               0x09, 49)});
  EXPECT_EQ(hostBytesAvailable(), after.size());
  pass();
  EXPECT_EQ(fakeWritesTo(daqx->handle), (std::vector<Bytes>{first, second, after}));
}

// A pass finishes at most kPacketsPerPass packets.
TEST_F(ProtocolPassTest, PassStopsAtItsPacketLimit) {
  openController(kControllerHandle, true);
  const FakeStream* daqx = fakeDaqxStream();
  ASSERT_NE(daqx, nullptr);
  const Bytes packet = daqCommand(1, 5);
  const uint32_t count = kPacketsPerPass + 10;
  for (uint32_t i = 0; i < count; ++i) hostSends(packet);
  pass();
  EXPECT_EQ(fakeWritesTo(daqx->handle).size(), kPacketsPerPass);
  EXPECT_EQ(hostBytesAvailable(), 10u * packet.size());
  pass();
  EXPECT_EQ(fakeWritesTo(daqx->handle).size(), count);
}

}  // namespace
