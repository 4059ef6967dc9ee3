// Framing of the host byte stream. Every byte is first offered to the INIT
// window; an INIT request resets the framer whatever the alignment of the
// stream. Other bytes are assembled into a packet by its length byte and the
// packet is checked against its checksum. Worker thread only; no lock.
#include "protocol/framer.h"

#include <cstring>

#include "core/counters.h"
#include "core/hostconnection.h"
#include "framework/gcircularbuffer.h"
#include "protocol/discarded.h"
#include "protocol/limited.h"
#include "protocol/packet.h"

namespace {

constexpr int kInitWindowStore = wire::kInitRequestLength + 1;  // a ByteQueue holds size - 1

struct FramerState {
  uint8_t packet[kFramerPacketSize];     // packet being assembled, then the finished one
  uint16_t accumulated;                  // bytes in packet so far
  uint8_t state;                         // kFramerStart / kFramerAssembling / kFramerReady
  uint8_t windowStore[kInitWindowStore];
  ByteQueue window;                      // the last 25 bytes received
  uint8_t reply[kFramerReplySize];       // top-level replies of the dispatcher
  uint8_t replySequence;                 // next top-level reply's sequence number
};

FramerState framer;

}  // namespace

void framerInit() {
  std::memset(framer.packet, 0, sizeof framer.packet);
  std::memset(framer.reply, 0, sizeof framer.reply);
  std::memset(framer.windowStore, 0, sizeof framer.windowStore);
  ByteQueue_Init(&framer.window, framer.windowStore, kInitWindowStore);
  framerReset(true);
  framer.state = kFramerStart;
}

void framerReset(bool emptyWindow) {
  framer.state = kFramerAssembling;
  framer.accumulated = 0;
  framer.replySequence = 0;
  std::memset(framer.reply, 0, sizeof framer.reply);
  if (emptyWindow) ByteQueue_Clear(&framer.window);
}

bool detectInit(uint8_t byte) {
  ByteQueue_PutByte(&framer.window, byte);
  const uint8_t lastPatternByte = wire::initSyncPattern[wire::kInitPatternLength - 1];
  if (byte != lastPatternByte || ByteQueue_Count(&framer.window) < wire::kInitRequestLength) {
    return false;
  }
  // Window position 24 is the byte just put; positions 5..23 must hold the
  // pattern's bytes 0..18. Compare newest first and stop at a difference.
  uint8_t sum = byte;
  for (int position = wire::kInitRequestLength - 2; position >= wire::kInitRequestPattern;
       --position) {
    uint8_t held = 0;
    ByteQueue_Peek(&framer.window, &held, position, 1);
    if (held != wire::initSyncPattern[position - wire::kInitRequestPattern]) return false;
    sum = static_cast<uint8_t>(sum + held);
  }
  uint8_t header[wire::kInitRequestPattern] = {};
  ByteQueue_Peek(&framer.window, header, 0, wire::kInitRequestPattern);
  if ((header[wire::kType] & wire::kClassMask) != wire::kClassDaq ||
      header[wire::kLength] != wire::kInitRequestLength ||
      header[wire::kCommand] != wire::kCommandInit) {
    return false;
  }
  sum = static_cast<uint8_t>(sum + header[wire::kLength] + header[wire::kType] +
                             header[wire::kSequence] + header[wire::kCommand]);
  return sum == header[wire::kChecksum];
}

void framerPoll() {
  uint32_t taken = 0;
  bool finished = false;
  while (static_cast<uint16_t>(hostBytesAvailable()) > 0 && taken < kFramerBytesPerPass &&
         !finished) {
    const uint8_t byte = hostReadByte();
    ++taken;

    if (detectInit(byte)) {
      if (framer.accumulated > 0) {
        hostDumpInput(framer.packet, static_cast<int16_t>(framer.accumulated), "PRE_INIT");
        // The INIT's own first bytes end the half-built packet: only what
        // came before them is lost.
        constexpr uint16_t kInitHead = wire::kInitRequestLength - 1;
        if (framer.accumulated > kInitHead) discardedAdd(framer.accumulated - kInitHead);
      }
      framerReset(false);
      framer.state = kFramerReady;
      ByteQueue_Peek(&framer.window, framer.packet, 0, wire::kInitRequestLength);
      ByteQueue_Clear(&framer.window);
      hostDumpInput(framer.packet, wire::kInitRequestLength, "INIT");
      counterAdd(Counter::kInits);
      counterAdd(Counter::kHostPacketsIn);
      finished = true;
      continue;
    }

    if (framer.state == kFramerReady) {
      limitedDumpInput(LimitedKind::kIgnored, &byte, 1, "IGNORED");
      counterAdd(Counter::kMisframedBytes);
      discardedAdd(1);
      continue;
    }

    // Never more than 255 bytes: a packet is complete at the latest when the
    // accumulated length reaches its length byte (at most 255).
    framer.packet[framer.accumulated++] = byte;
    if (framer.accumulated < wire::kHeaderLength ||
        framer.accumulated < framer.packet[wire::kLength]) {
      continue;
    }
    const bool valid = framer.accumulated == framer.packet[wire::kLength] &&
                       framer.packet[wire::kChecksum] == packetChecksum(framer.packet);
    if (valid) {
      framer.state = kFramerReady;
      finished = true;
      counterAdd(Counter::kHostPacketsIn);
    } else {
      counterAdd(Counter::kBadChecksums);
      limitedDumpInput(LimitedKind::kBadChecksum, framer.packet,
                       static_cast<int16_t>(framer.accumulated), "BAD CHECKSUM");
      discardedAdd(framer.accumulated);
    }
    framer.accumulated = 0;
  }
}

uint8_t framerState() { return framer.state; }

void framerSetState(uint8_t state) { framer.state = state; }

int framerReadPacket(uint8_t* destination, int size) {
  if (destination == nullptr || size <= 0) return 0;
  std::memset(destination, 0, static_cast<size_t>(size));
  if (framer.state != kFramerReady) return 0;
  // A finished packet is exactly its length byte long (an INIT is 25 bytes
  // and carries 25 there), so the length byte bounds what was received.
  int length = framer.packet[wire::kLength];
  if (length > size) length = size;
  std::memcpy(destination, framer.packet, static_cast<size_t>(length));
  return length;
}

uint8_t* framerReplyBuffer() { return framer.reply; }

uint8_t framerNextReplySequence() { return framer.replySequence++; }
