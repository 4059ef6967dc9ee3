// Dispatch of the framer's finished packet, and the top-level replies built
// in the framer's reply buffer. Worker thread only.
//
// The packet is copied out of the framer into a zero-filled buffer, and every
// field is read through its length: nothing here reads past the bytes the
// host sent or acts on bytes left over from an earlier packet.
#include "protocol/dispatch.h"

#include <cstring>

#include "hostlink/hostconnection.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/framer.h"
#include "protocol/limited.h"
#include "hostlink/packet.h"

namespace {

const char kOrphanLabel[] = "Discarding orphaned tunnel packet.";

// Byte offset of packet, or 0 when the packet (length bytes) does not reach it.
uint8_t byteAt(const uint8_t* packet, int length, int offset) {
  return offset < length ? packet[offset] : 0;
}

uint32_t readHandle(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Whether the tunnel packet's inner packet opens the Controller: 0x72, or
// 0x70 naming "Controller" with its terminating zero (name length 11).
bool isControllerOpen(const uint8_t* packet, int length) {
  const uint8_t* inner = packet + wire::kTunnelHeaderLength;
  const int innerLength = length - wire::kTunnelHeaderLength;
  const uint8_t command = byteAt(inner, innerLength, wire::kCommand);
  if (innerLength > wire::kCommand && command == wire::kCommandOpenController) return true;
  return innerLength >= wire::kInnerName + wire::kControllerNameLength &&
         command == wire::kCommandOpen &&
         inner[wire::kInnerNameLength] == wire::kControllerNameLength &&
         std::memcmp(inner + wire::kInnerName, wire::kControllerName,
                     wire::kControllerNameLength) == 0;
}

void dispatchDaq(const uint8_t* packet, int length) REQUIRES(mgrPassLock) {
  if (daqIsOpen()) {
    daqWrite(packet, packet[wire::kLength]);
    return;
  }
  const uint8_t command = byteAt(packet, length, wire::kCommand);
  if (command == wire::kCommandInit) {
    sendInitReply(packet[wire::kSequence]);
  } else {
    sendHostRefusal(command, packet[wire::kSequence], wire::kRefuseStreamClosed);
  }
}

void dispatchTunnel(const uint8_t* packet, int length) REQUIRES(mgrPassLock) {
  // Shorter than the wrapper: no complete handle, and no count for a child.
  if (length < wire::kTunnelHeaderLength) {
    limitedDumpInput(LimitedKind::kOrphanTunnel, packet, static_cast<int16_t>(length),
                     kOrphanLabel);
    return;
  }
  const uint32_t handle = readHandle(packet + wire::kTunnelHandle);
  DeviceTableEntry entry{};
  const bool found = deviceTableFind(handle, &entry);

  // An open child's packets are its data, whatever bytes they hold.
  if (found && entry.isController == 0) {
    if (entry.writeFunction != nullptr) {
      entry.writeFunction(packet + wire::kTunnelHeaderLength,
                          length - wire::kTunnelHeaderLength, entry.writeContext);
    }
    return;
  }
  // Without a command code there is nothing for the Controller to act on.
  if (length - wire::kTunnelHeaderLength <= wire::kCommand) {
    limitedDumpInput(LimitedKind::kOrphanTunnel, packet, static_cast<int16_t>(length),
                     kOrphanLabel);
    return;
  }
  if (isControllerOpen(packet, length)) {
    controllerReceive(packet, true);
  } else if (!found) {
    limitedDumpInput(LimitedKind::kOrphanTunnel, packet, static_cast<int16_t>(length),
                     kOrphanLabel);
  } else {
    controllerReceive(packet, false);
  }
}

// Routes the finished packet, if any, and leaves the framer in state 1.
// Returns whether the pass may finish another packet after this one: only
// when a packet was routed, it was not a tunnel packet (a Controller command,
// or a child's data, which the Controller and the sessions' step may follow),
// and the Controller has no command in hand. Then the Controller's step and
// the sessions' step between two packets would do nothing, so finishing the
// next packet in the same pass leaves every write, reply and dump as one
// packet per pass would.
bool routeFinishedPacket() REQUIRES(mgrPassLock) {
  bool mayContinue = false;
  if (framerState() == kFramerReady) {
    uint8_t packet[kFramerPacketSize];
    const int length = framerReadPacket(packet, kFramerPacketSize);
    switch (packet[wire::kType] & wire::kClassMask) {
      case wire::kClassDaq:
        dispatchDaq(packet, length);
        mayContinue = true;
        break;
      case wire::kClassTunnel:
        dispatchTunnel(packet, length);
        break;
      default:
        mayContinue = true;  // replies and anything else from the host: consumed silently
        break;
    }
  }
  framerSetState(kFramerAssembling);
  return mayContinue && controllerState() == kControllerIdle;
}

}  // namespace

void protocolStep() {
  // What the pass sends to the host reaches the drain in one wake-up.
  const HostSendBatch batch;
  for (uint32_t packets = 1;; ++packets) {
    framerPoll();
    if (!routeFinishedPacket() || packets >= kPacketsPerPass || hostBytesAvailable() == 0) {
      break;
    }
  }
  controllerStep();
}

void dispatchPacket() { routeFinishedPacket(); }

void sendHostRefusal(uint8_t command, uint8_t requestSequence, uint8_t code) {
  uint8_t* reply = framerReplyBuffer();
  reply[wire::kType] = wire::kTypeRefusal;
  reply[wire::kSequence] = framerNextReplySequence();
  reply[wire::kLength] = wire::kReplyLength;
  reply[wire::kReplyCommand] = command;
  reply[wire::kReplyRequestSequence] = requestSequence;
  reply[wire::kReplyStatus] = code;
  reply[wire::kChecksum] = packetChecksum(reply);
  hostSend(reply, wire::kReplyLength);
}

void sendInitReply(uint8_t requestSequence) {
  uint8_t* reply = framerReplyBuffer();
  reply[wire::kType] = wire::kTypeInitReply;
  reply[wire::kSequence] = framerNextReplySequence();
  reply[wire::kLength] = wire::kInitReplyLength;
  reply[wire::kCommand] = wire::kCommandInit;
  reply[wire::kInitReplyRequestSequence] = requestSequence;
  std::memcpy(reply + wire::kInitReplyPattern, wire::initReplyPattern, wire::kInitPatternLength);
  reply[wire::kChecksum] = packetChecksum(reply);
  hostSend(reply, wire::kInitReplyLength);
}
