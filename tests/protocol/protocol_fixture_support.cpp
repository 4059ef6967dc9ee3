// The wire helpers and the fixture of the protocol tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "device/appsession.h"
#include "core/devmgr.h"
#include "hostlink/hostconnection.h"
#include "protocol/hostsession.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "protocol/discarded.h"
#include "protocol/limited.h"
#include "hostlink/packet.h"
#include "protocol_fixture.h"

// ---- Wire helpers -----------------------------------------------------------

uint8_t sumExceptChecksum(const Bytes& packet) {
  // The byte at index 3 is left out, so the result is the same whether or not the checksum is
  // already filled in. For 40 05 01 xx 05 the sum is 0x4B.
  unsigned sum = 0;
  for (size_t i = 0; i < packet.size(); ++i) {
    if (i != 3) sum += packet[i];
  }
  return static_cast<uint8_t>(sum & 0xFF);
}

Bytes makePacket(uint8_t type, uint8_t sequence, const Bytes& payload) {
  // The length byte counts the four header bytes too, so a payload may have at most 251 bytes;
  // with 252 the cast wraps it to 0.
  Bytes packet = {type, static_cast<uint8_t>(payload.size() + 4), sequence, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet[3] = sumExceptChecksum(packet);
  return packet;
}

Bytes handleBytes(uint32_t handle) {
  // Least significant byte first: 0x77 becomes 77 00 00 00.
  return {static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>((handle >> 8) & 0xFF),
          static_cast<uint8_t>((handle >> 16) & 0xFF), static_cast<uint8_t>((handle >> 24) & 0xFF)};
}

Bytes makeTunnel(uint32_t handle, uint8_t sequence, const Bytes& inner) {
  // Wrapper header and handle add 8 bytes, so the inner packet may have at most 247.
  Bytes payload = handleBytes(handle);
  payload.insert(payload.end(), inner.begin(), inner.end());
  return makePacket(0x60, sequence, payload);
}

Bytes makeCommand(uint8_t code, uint8_t sequence, const Bytes& fields) {
  Bytes payload = {code};
  payload.insert(payload.end(), fields.begin(), fields.end());
  return makePacket(0x60, sequence, payload);
}

Bytes makeOpenCommand(uint8_t sequence, uint32_t handle, const std::string& name,
                      int nameLength) {
  Bytes fields = handleBytes(handle);
  // By default the length counts the NUL, so a four-letter name gives 5. A given nameLength is
  // sent as it stands and may disagree with the bytes that follow.
  fields.push_back(static_cast<uint8_t>(nameLength >= 0 ? nameLength : name.size() + 1));
  fields.insert(fields.end(), name.begin(), name.end());
  fields.push_back(0);
  return makeCommand(0x70, sequence, fields);
}

Bytes makeInitRequest(uint8_t type, uint8_t sequence) {
  const std::string pattern = "CORVANE-HOST-SYNC-V1";
  // One command byte and 20 pattern characters make a packet of 25 bytes, header included.
  Bytes payload = {0x1A};
  payload.insert(payload.end(), pattern.begin(), pattern.end());
  return makePacket(type, sequence, payload);
}

Bytes expectedControllerReply(uint32_t handle, uint8_t sequence, uint8_t type, uint8_t command,
                              uint8_t requestSequence, uint8_t status) {
  // The inner packet carries its own checksum, and 15 is 4 header bytes, 4 handle bytes and these
  // 7. Both layers carry the same sequence.
  Bytes inner = {type, 7, sequence, 0, command, requestSequence, status};
  inner[3] = static_cast<uint8_t>(type + 7 + sequence + command + requestSequence + status);
  Bytes wrapper = {0x60, 15, sequence, 0};
  const Bytes h = handleBytes(handle);
  wrapper.insert(wrapper.end(), h.begin(), h.end());
  wrapper.insert(wrapper.end(), inner.begin(), inner.end());
  wrapper[3] = sumExceptChecksum(wrapper);
  return wrapper;
}

std::string dumpLine(const std::string& label, const Bytes& bytes) {
  std::string line = "Input from Host - " + label + ":";
  char hex[8];
  for (uint8_t byte : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", byte);
    line += hex;
  }
  return line + "\n";
}

// The inner packet starts at index 8, after the wrapper's header and handle.
uint8_t innerReplyType(const Bytes& reply) { return reply.size() > 8 ? reply[8] : 0; }

// ---- Fixture ----------------------------------------------------------------

GRateLimit::Clock::time_point protocolClock;

void ProtocolTest::SetUp() {
  fakeDevlibStart();
  // A mismatch leaves SetUp here, and the test body is then not run.
  ASSERT_EQ(mgrLibraryHandle.load(), kFakeLibraryHandle);
  sharedStateInit();
  appSessionInit(&appSessionDaq, 0);
  appSessionInit(&appSessionSplash, 1);
  framerInit();
  controllerInit();
  // Each test starts as a new run, nothing held back, on a clock that only
  // the test moves.
  limitedReset();
  protocolClock = GRateLimit::Clock::time_point() + std::chrono::hours(1);
  // The lambda reads the global at each call, so a test that moves protocolClock changes the time
  // seen from then on.
  limitedSetClock([] { return protocolClock; });
  discardedReset();
  discardedSetClock([] { return protocolClock; });
  while (hostBytesAvailable() > 0) hostReadByte();
  hostSetSendObserver(&ProtocolTest::capture, this);
}

void ProtocolTest::TearDown() {
  limitedSetClock(nullptr);
  discardedSetClock(nullptr);
  // Devices and sessions are closed before the library table is taken away below.
  deviceTableCloseAll();
  daqClose();
  // The observer holds a pointer to this fixture, so it must be gone before the fixture is
  // destroyed.
  hostSetSendObserver(nullptr, nullptr);
  appSessionClose(&appSessionDaq);
  appSessionClose(&appSessionSplash);
  devlibInstallTable(nullptr);
  mgrLibraryHandle = 0;
}

void ProtocolTest::capture(const uint8_t* bytes, uint8_t count, void* context) {
  auto* self = static_cast<ProtocolTest*>(context);
  {
    // The bytes are copied under the lock, which is released before the call is logged.
    std::lock_guard<std::mutex> guard(self->sentLock);
    self->sentPackets.emplace_back(bytes, bytes + count);
  }
  fakeDevlibLog("hostSend " + std::to_string(count));
}

void ProtocolTest::hostSends(const Bytes& packet) {
  hostQueueBytes(packet.data(), static_cast<uint32_t>(packet.size()));
}

void ProtocolTest::pass() {
  protocolStep();
  appSessionStep(&appSessionDaq);
  appSessionStep(&appSessionSplash);
}

void ProtocolTest::runUntilQuiet() {
  for (int i = 0; i < 200; ++i) {
    // An empty queue is not enough: a finished packet may still wait in the framer for dispatch. A
    // partly assembled packet does not count as work left.
    if (hostBytesAvailable() == 0 && controllerState() == kControllerIdle &&
        framerState() != kFramerReady) {
      return;
    }
    pass();
  }
  ADD_FAILURE() << "protocol did not settle within 200 passes";
}

std::vector<Bytes> ProtocolTest::sent() {
  std::lock_guard<std::mutex> guard(sentLock);
  return sentPackets;
}

void ProtocolTest::clearSent() {
  // SetUp does not empty this list, so a test that restarts the fixture must call this itself.
  std::lock_guard<std::mutex> guard(sentLock);
  sentPackets.clear();
}

void ProtocolTest::openController(uint32_t handle, bool withStream) {
  const uint8_t request = hostSequence++;
  Bytes fields = handleBytes(handle);
  fields.push_back(withStream ? 1 : 0);
  // The tunnel carries a different handle from the one being opened, which travels in the
  // command's fields.
  hostSends(makeTunnel(0x5A5A5A5A, 0, makeCommand(0x72, request, fields)));
  runUntilQuiet();
  controllerHandle = handle;
  controllerSequence = 0;
  const std::vector<Bytes> replies = sent();
  // Nothing may have been captured before the call, or the count is wrong. A failure here leaves
  // only this helper, not the calling test.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], expectedControllerReply(handle, controllerSequence++, 0x98, 0x72, request, 0));
  ASSERT_EQ(daqIsOpen(), withStream);
  clearSent();
}

Bytes ProtocolTest::openChild(uint32_t handle, const std::string& name, int nameLength) {
  const uint8_t request = hostSequence++;
  clearSent();
  // Needs openController first, since the tunnel is addressed to controllerHandle.
  hostSends(makeTunnel(controllerHandle, 0, makeOpenCommand(request, handle, name, nameLength)));
  runUntilQuiet();
  const std::vector<Bytes> replies = sent();
  clearSent();
  if (replies.size() != 1) {
    ADD_FAILURE() << "expected one reply, got " << replies.size();
    return {};
  }
  // Counted without looking at the reply's content, which is left to the caller. On the failure
  // path above the count stays and the result is empty.
  ++controllerSequence;
  return replies[0];
}
