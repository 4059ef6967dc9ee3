// The Controller: opens, child opens and their refusals, closes, the session
// commands step by step, the busy rule, unknown commands and short commands.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device/appsession.h"
#include "protocol/hostsession.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/tunnel.h"
#include "protocol_fixture.h"

namespace {

// Type byte of the Controller's inner reply, accepted or refused. Either kind carries back the
// command and its sequence number, plus a code: 0 for a plain success, the answer for a session
// query, the reason for a refusal.
constexpr uint8_t kAck = 0x98;
constexpr uint8_t kRefusal = 0x9C;
const char kBusyLine[] = "XelbDevMgr controller ignored new cmd because it was busy.\n";

// The four bytes of the handle all differ, so a handle read in the wrong byte order would not be
// found in the table.
TEST_F(ProtocolTest, OpenControllerWithoutStreamLeavesStreamClosed) {
  openController(0x01020304, false);
  DeviceTableEntry entry{};
  ASSERT_TRUE(deviceTableFind(0x01020304, &entry));
  EXPECT_EQ(entry.isController, 1);
  EXPECT_EQ(entry.deviceType, 5);
  // The Controller's entry has no write function, unlike a child's, which holds
  // tunneledDeviceWrite and its stream.
  EXPECT_EQ(entry.writeFunction, nullptr);
  EXPECT_EQ(entry.sequence, 1);  // one reply sent
  EXPECT_EQ(fakeDaqxStream(), nullptr);
}

TEST_F(ProtocolTest, OpenControllerWithStreamOpensDaqx) {
  openController(0xA0B0C0D0, true);
  EXPECT_NE(fakeDaqxStream(), nullptr);
}

TEST_F(ProtocolTest, OpenControllerIsRefusedWith59WhenStreamDoesNotOpen) {
  fakeDevlib().failures.insert(kFailDaqxStream);
  // The fields are the new handle, low byte first (0x22), then a 1 that asks for the DAQX stream
  // as well.
  hostSends(makeTunnel(1, 0, makeCommand(0x72, 0x40, {0x22, 0, 0, 0, 1})));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x22, 0, kRefusal, 0x72, 0x40, 59)});
  EXPECT_FALSE(daqIsOpen());
  EXPECT_EQ(deviceTableControllerHandle(), 0x22u);  // recorded before the stream was tried
}

TEST_F(ProtocolTest, ChildOpenRecordsTheFirstDeviceOfTheNamedType) {
  openController(0x77, false);
  ASSERT_EQ(openChild(0x600, "HIDdev#B"), expectedControllerReply(0x77, 1, kAck, 0x70, 1, 0));
  const FakeStream* stream = fakeStreamByContext(0x600);
  ASSERT_NE(stream, nullptr);
  // Whichever device of the type was named, the first one is opened.
  EXPECT_EQ(stream->name, "HIDdev#A");
  EXPECT_EQ(stream->library, kFakeLibraryHandle);
  EXPECT_EQ(stream->callback, &TunneledHIDDeviceReadCallback);
  // The device list that the lookup opened must be closed again by the time the reply is out.
  EXPECT_TRUE(fakeDevlib().lists.empty());
  DeviceTableEntry entry{};
  ASSERT_TRUE(deviceTableFind(0x600, &entry));
  EXPECT_EQ(entry.isController, 0);
  EXPECT_EQ(entry.deviceType, 3);
  EXPECT_EQ(entry.writeFunction, &tunneledDeviceWrite);
  // tunneledDeviceWrite and this stream handle belong together: a stale handle here would send the
  // child's data to another stream.
  EXPECT_EQ(entry.writeContext, stream->handle);
  // Each entry counts its own replies. The acknowledgement above was counted on the Controller's
  // entry, so the child still stands at 0.
  EXPECT_EQ(entry.sequence, 0);
  EXPECT_GE(fakeCallIndex("scan 3 1"), 0);

  ASSERT_EQ(openChild(0x601, "Block#11"), expectedControllerReply(0x77, 2, kAck, 0x70, 2, 0));
  ASSERT_NE(fakeStreamByContext(0x601), nullptr);
  // The callback depends on the type found: the HID device above got the HID callback, this one
  // gets the general one.
  EXPECT_EQ(fakeStreamByContext(0x601)->callback, &TunneledDeviceReadCallback);
}

struct RefusalRow {
  const char* name;
  std::string childName;
  // The default counts the terminating zero, so "Serial" is sent with length 7.
  int nameLength;        // -1: size + 1
  const char* failure;   // "" for none
  uint8_t code;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class ChildOpenRefusalTest : public ProtocolTest, public testing::WithParamInterface<RefusalRow> {};

// The rows fail at different stages, from the name check to the opening of the stream, and each
// must undo what the earlier stages acquired. The one entry left in the table is the Controller
// itself.
TEST_P(ChildOpenRefusalTest, IsRefusedAndNothingStaysOpen) {
  const RefusalRow& row = GetParam();
  openController(0x77, false);
  // Injected after the Controller is open, so that the failure can meet only the child's open.
  if (row.failure[0] != '\0') fakeDevlib().failures.insert(row.failure);
  EXPECT_EQ(openChild(0x700, row.childName, row.nameLength),
            expectedControllerReply(0x77, 1, kRefusal, 0x70, 1, row.code));
  EXPECT_EQ(deviceTableCount(), 1u);
  EXPECT_TRUE(fakeDevlib().streams.empty());
  EXPECT_TRUE(fakeDevlib().lists.empty());
  EXPECT_EQ(controllerState(), kControllerIdle);
}

// The length 221 of the first row is its 220 letters plus the terminating zero, the same value -1
// would give, so length and name agree and it is the size that is refused. The row names become
// part of the test names and may therefore hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ChildOpenRefusalTest,
    testing::Values(RefusalRow{"NameOf221Bytes", std::string(220, 'N'), 221, "", 54},
                    RefusalRow{"TypeSix", "Odd", -1, "", 54},
                    RefusalRow{"UnknownName", "Nobody", -1, "", 54},
                    RefusalRow{"NoDeviceOfTheType", "Pod", -1, "", 54},
                    RefusalRow{"ListEntryFails", "Drell", -1, kFailListEntry, 54},
                    RefusalRow{"NoList", "Drell", -1, kFailOpenList, 54},
                    RefusalRow{"StreamDoesNotOpen", "Serial", -1, kFailChildStream, 54}),
    [](const testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// A refused open must not overwrite the entry that owns the handle. "Drell" would change the type
// and the stream, so type 8 and the old stream handle show that the entry was left alone.
TEST_F(ProtocolTest, ChildOpenWithHandleInUseLeavesTheChildUntouched) {
  openController(0x77, false);
  ASSERT_EQ(innerReplyType(openChild(0x800, "Serial")), kAck);
  const XelbHandle stream = fakeStreamByContext(0x800)->handle;
  EXPECT_EQ(openChild(0x800, "Drell"), expectedControllerReply(0x77, 2, kRefusal, 0x70, 2, 54));
  DeviceTableEntry entry{};
  ASSERT_TRUE(deviceTableFind(0x800, &entry));
  EXPECT_EQ(entry.deviceType, 8);
  EXPECT_EQ(entry.writeContext, stream);
  EXPECT_EQ(fakeDevlib().streams.size(), 1u);
  // The Controller's own handle is in use as well.
  EXPECT_EQ(openChild(0x77, "Drell"), expectedControllerReply(0x77, 3, kRefusal, 0x70, 3, 54));
}

// The Controller takes a place in the table too: with nine children it holds 10 entries and is
// full. The code is 50 here, while a child that cannot be found or opened gets 54.
TEST_F(ProtocolTest, TenthChildIsRefusedWith50) {
  openController(0x77, false);
  for (uint32_t i = 0; i < 9; ++i) {
    ASSERT_EQ(innerReplyType(openChild(0x900 + i, "Serial")), kAck) << i;
  }
  EXPECT_EQ(deviceTableCount(), 10u);
  EXPECT_EQ(openChild(0x9FF, "Serial"),
            expectedControllerReply(0x77, 10, kRefusal, 0x70, 10, 50));
  EXPECT_EQ(fakeDevlib().streams.size(), 9u);
}

// The opening helpers leave sent() empty, but their replies still count: the Controller's open
// took number 0 and the children 1 and 2, so the close is answered with 3.
TEST_F(ProtocolTest, CloseChildAcknowledgesClosesItsStreamAndForgetsIt) {
  openController(0x77, false);
  openChild(0x501, "Serial");
  openChild(0x502, "Drell");
  // Taken while the child is open, because the stream can no longer be looked up by its context
  // after the close.
  const XelbHandle stream = fakeStreamByContext(0x501)->handle;
  hostSends(makeTunnel(0x77, 0, makeCommand(0x71, 0x31, handleBytes(0x501))));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 3, kAck, 0x71, 0x31, 0)});
  EXPECT_GE(fakeCallIndex("closeStream " + std::to_string(stream)), 0);
  DeviceTableEntry entry{};
  EXPECT_FALSE(deviceTableFind(0x501, &entry));
  EXPECT_TRUE(deviceTableFind(0x502, &entry));
  EXPECT_EQ(deviceTableCount(), 2u);
  clearSent();

  // The same handle again: it has left the table, so the second close is refused and does not
  // reach the other child.
  hostSends(makeTunnel(0x77, 0, makeCommand(0x71, 0x32, handleBytes(0x501))));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 4, kRefusal, 0x71, 0x32, 54)});
}

TEST_F(ProtocolTest, CloseControllerAcknowledgesFirstThenClosesEverything) {
  openController(0x77, true);
  openChild(0x501, "Serial");
  openChild(0x502, "Drell");
  // The expected log entries are built before the close, while the streams can still be found.
  const std::string close1 = "closeStream " + std::to_string(fakeStreamByContext(0x501)->handle);
  const std::string close2 = "closeStream " + std::to_string(fakeStreamByContext(0x502)->handle);
  const std::string closeDaqx = "closeStream " + std::to_string(fakeDaqxStream()->handle);
  // Emptied so that the positions compared below belong to this close and not to the opens before
  // it.
  fakeDevlib().calls.clear();

  hostSends(makeTunnel(0x77, 0, makeCommand(0x71, 0x50, handleBytes(0x77))));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 3, kAck, 0x71, 0x50, 0)});
  // The acknowledgement's own entry in the call log. The closes may come in any order among
  // themselves, but each must come after it.
  const int ack = fakeCallIndex("hostSend 15");
  ASSERT_GE(ack, 0);
  EXPECT_GT(fakeCallIndex(close1), ack);
  EXPECT_GT(fakeCallIndex(close2), ack);
  EXPECT_GT(fakeCallIndex(closeDaqx), ack);
  EXPECT_TRUE(fakeDevlib().streams.empty());
  EXPECT_FALSE(daqIsOpen());
  EXPECT_EQ(deviceTableCount(), 0u);
  // The sessions got their commands: SPLASH 2, DAQ 1, both released.
  EXPECT_EQ(appSessionSplash.command, 2);
  EXPECT_EQ(appSessionDaq.command, 1);
  // Commands 1 and 2 also set the session's mode, so each mode equals the command just posted.
  EXPECT_EQ(appSessionMode(&appSessionSplash), 2);
  EXPECT_EQ(appSessionMode(&appSessionDaq), 1);
  EXPECT_TRUE(appSessionSplash.released);
  EXPECT_TRUE(appSessionDaq.released);
}

// The open command arrives under the old handle 0x77 and names a new one, 0x88. The reply already
// goes out under 0x88 with number 0, since the new entry starts its own count.
TEST_F(ProtocolTest, ReopenWithThreeChildrenAbandonsThem) {
  openController(0x77, true);
  openChild(0x501, "Serial");
  openChild(0x502, "Drell");
  openChild(0x503, "Block#11");
  // Three children and the DAQX stream.
  ASSERT_EQ(fakeDevlib().streams.size(), 4u);
  const Bytes reopen = makeTunnel(0x77, 0, makeOpenCommand(0x44, 0x88, "Controller"));
  // Capture starts after the opens, because the output is compared in full and must hold the
  // reopen's line alone.
  testing::internal::CaptureStdout();
  hostSends(reopen);
  runUntilQuiet();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            dumpLine("Reopening Controller and abandoning children.", reopen));
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x88, 0, kAck, 0x70, 0x44, 0)});
  EXPECT_EQ(deviceTableCount(), 1u);
  EXPECT_EQ(deviceTableControllerHandle(), 0x88u);
  // The three children are closed; the stream was closed and opened again.
  ASSERT_EQ(fakeDevlib().streams.size(), 1u);
  EXPECT_EQ(fakeDevlib().streams[0].option, 4u);
  EXPECT_TRUE(daqIsOpen());
}

TEST_F(ProtocolTest, UnknownCommandIsRefusedWith49) {
  openController(0x77, false);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x75, 0x09, {})));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 1, kRefusal, 0x75, 0x09, 49)});
}

// Each pass runs one step, so a command that has to wait for a session does not hold up the loop.
// The first pass frames and dispatches the command and runs step 0 as well, which is why the
// current step is already 1 after it.
TEST_F(ProtocolTest, SessionQueryRunsOneStepPerPass) {
  openController(0x77, false);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x73, 0x61, {})));
  pass();  // framed, dispatched, step 0
  EXPECT_EQ(controllerState(), kControllerRunning);
  EXPECT_EQ(controllerCurrentStep(), 1);
  pass();
  EXPECT_EQ(controllerCurrentStep(), 2);
  pass();  // command 3 posted
  EXPECT_EQ(controllerCurrentStep(), 3);
  EXPECT_EQ(appSessionDaq.command, 3);
  // The test plays the peer. The result is written before the pass that could read it, and the
  // limit of 10 passes keeps a query that never finishes from hanging the test.
  for (int i = 0; i < 10 && controllerState() != kControllerIdle; ++i) {
    if (appSessionIsDone(&appSessionDaq)) appSessionDaq.result = 1;  // the peer answers 1
    pass();
  }
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 1, kAck, 0x73, 0x61, 1)});
  EXPECT_TRUE(appSessionIsIdle(&appSessionDaq));
  EXPECT_EQ(appSessionMode(&appSessionDaq), 1);  // command 3 leaves the mode alone
}

// Nobody sets the result to 1 here. The query is still acknowledged, with code 0 in place of 1: a
// negative answer is not a refusal.
TEST_F(ProtocolTest, SessionQueryReportsZeroForAnyOtherResult) {
  openController(0x77, false);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x73, 0x62, {})));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 1, kAck, 0x73, 0x62, 0)});
}

TEST_F(ProtocolTest, SessionCommandsAreRefusedWith50WhenDaqSessionFailed) {
  openController(0x77, false);
  appSessionDaq.failure = 1;
  hostSends(makeTunnel(0x77, 0, makeCommand(0x73, 0x01, {})));
  runUntilQuiet();
  // Sent only once the first command is finished, otherwise the busy rule would drop it without a
  // reply.
  hostSends(makeTunnel(0x77, 0, makeCommand(0x74, 0x02, {})));
  runUntilQuiet();
  EXPECT_EQ(sent(), (std::vector<Bytes>{expectedControllerReply(0x77, 1, kRefusal, 0x73, 0x01, 50),
                                        expectedControllerReply(0x77, 2, kRefusal, 0x74, 0x02, 50)}));
  EXPECT_FALSE(daqIsOpen());
}

TEST_F(ProtocolTest, SessionSwitchMovesSessionsAndOpensStreamWhileBusyDropsCommands) {
  openController(0x77, false);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x74, 0x70, {})));
  pass();
  pass();
  ASSERT_EQ(controllerState(), kControllerRunning);
  testing::internal::CaptureStdout();
  // When idle, the Controller refuses 0x75 with 49. While busy it prints the line and sends
  // nothing. The same pass still runs a step of the switch.
  hostSends(makeTunnel(0x77, 0, makeCommand(0x75, 0x71, {})));
  pass();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kBusyLine);

  std::vector<int> steps;
  for (int i = 0; i < 20 && controllerState() != kControllerIdle; ++i) {
    // Noted before the pass, so the list holds the step each pass is about to run. Step 3 appears
    // twice because it waits one pass for the relay's answer.
    steps.push_back(controllerCurrentStep());
    pass();
  }
  // The relay answers -1, so the switch goes from step 3 straight to 50.
  EXPECT_EQ(steps, (std::vector<int>{3, 3, 50, 60, 61}));
  // A single reply, numbered 1: the dropped command neither got an answer nor used up a number.
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 1, kAck, 0x74, 0x70, 0)});
  EXPECT_TRUE(daqIsOpen());
  // The modes are the reverse of those after the Controller's close, where DAQ ends in 1 and
  // SPLASH in 2.
  EXPECT_EQ(appSessionMode(&appSessionDaq), 2);
  EXPECT_EQ(appSessionMode(&appSessionSplash), 1);
  EXPECT_EQ(appSessionSplash.command, 1);
  EXPECT_TRUE(appSessionSplash.released);
}

TEST_F(ProtocolTest, SessionSwitchIsRefusedWith57WhenStreamDoesNotOpen) {
  openController(0x77, false);
  fakeDevlib().failures.insert(kFailExclusive);
  // Captured only to keep the output out of the test log; its text is not checked.
  testing::internal::CaptureStdout();
  hostSends(makeTunnel(0x77, 0, makeCommand(0x74, 0x72, {})));
  runUntilQuiet();
  testing::internal::GetCapturedStdout();
  // Code 57 marks a stream that fails during the switch; the same trouble while opening the
  // Controller gives 59.
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 1, kRefusal, 0x74, 0x72, 57)});
  EXPECT_FALSE(daqIsOpen());
  EXPECT_TRUE(fakeDevlib().streams.empty());
}

// ---- Short commands read only what the host sent --------------------------

TEST_F(ProtocolTest, CloseWithoutHandleBytesNeverUsesAnEarlierPacketsHandle) {
  openController(0x77, false);
  openChild(0x501, "Serial");
  // Inner packet of 5 bytes: a close with no handle at all. The previous
  // command held 0x501 at the handle's place.
  hostSends(makeTunnel(0x77, 0, makeCommand(0x71, 0x21, {})));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 2, kRefusal, 0x71, 0x21, 54)});
  DeviceTableEntry entry{};
  // Had the leftover 0x501 been taken as the handle, this child would be gone and the reply an
  // acknowledgement.
  EXPECT_TRUE(deviceTableFind(0x501, &entry));
  EXPECT_EQ(fakeDevlib().streams.size(), 1u);
}

TEST_F(ProtocolTest, ChildNameIsCutToWhatThePacketHolds) {
  openController(0x77, false);
  // A long name first, so stale bytes would follow a short one.
  EXPECT_EQ(innerReplyType(openChild(0x501, "HIDdev#A-and-a-long-tail")), kRefusal);
  // Name length 30 claimed, 3 name bytes sent and no terminating zero.
  Bytes fields = handleBytes(0x502);
  fields.push_back(30);
  fields.insert(fields.end(), {'H', 'I', 'D'});
  hostSends(makeTunnel(0x77, 0, makeCommand(0x70, 0x23, fields)));
  runUntilQuiet();
  EXPECT_EQ(sent(), std::vector<Bytes>{expectedControllerReply(0x77, 2, kRefusal, 0x70, 0x23, 54)});
  // One query for the long name and one for the short. The second must be exactly the three bytes
  // sent, although the claimed length of 30 would reach into what the long name left behind.
  ASSERT_EQ(fakeDevlib().typeQueries.size(), 2u);
  EXPECT_EQ(fakeDevlib().typeQueries[1], "HID");
}

TEST_F(ProtocolTest, ChildNameIsCutAtItsFirstZeroAndItsGivenLength) {
  openController(0x77, false);
  Bytes fields = handleBytes(0x503);
  const std::string name = "Serial";
  fields.push_back(4);  // only "Seri" counts
  fields.insert(fields.end(), name.begin(), name.end());
  fields.push_back(0);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x70, 0x24, fields)));
  runUntilQuiet();
  Bytes fields2 = handleBytes(0x504);
  // The length of 20 exceeds the nine bytes sent, and the zero after six letters ends the name
  // before "XY". What remains is "Serial", which is found, while "Seri" is not.
  fields2.push_back(20);
  const Bytes zeroInside = {'S', 'e', 'r', 'i', 'a', 'l', 0, 'X', 'Y'};
  fields2.insert(fields2.end(), zeroInside.begin(), zeroInside.end());
  hostSends(makeTunnel(0x77, 0, makeCommand(0x70, 0x25, fields2)));
  runUntilQuiet();
  ASSERT_EQ(fakeDevlib().typeQueries, (std::vector<std::string>{"Seri", "Serial"}));
  EXPECT_EQ(sent(), (std::vector<Bytes>{expectedControllerReply(0x77, 1, kRefusal, 0x70, 0x24, 54),
                                        expectedControllerReply(0x77, 2, kAck, 0x70, 0x25, 0)}));
}

TEST_F(ProtocolTest, CommandForControllerWhenTableLostItIsAbandoned) {
  openController(0x77, false);
  hostSends(makeTunnel(0x77, 0, makeCommand(0x74, 0x30, {})));
  pass();
  ASSERT_EQ(controllerState(), kControllerRunning);
  // The host session ends: the table is emptied behind the Controller's back.
  deviceTableCloseAll();
  // A fixed count instead of a stop at idle, so that a late reply would show too. The undisturbed
  // switch above needs eight passes, well within 20.
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_EQ(controllerState(), kControllerIdle);
  // With the entry gone there is no handle to answer under, so the command ends without even a
  // refusal.
  EXPECT_TRUE(sent().empty());
  // The switch would have opened the stream in its later steps; it must be dropped before it gets
  // there.
  EXPECT_FALSE(daqIsOpen());
}

}  // namespace
