// Framing of the host byte stream. Every byte is first checked for the end
// of an INIT request; an INIT request resets the framer whatever the
// alignment of the stream. Other bytes are assembled into a packet by its
// length byte and the packet is checked against its checksum. Worker thread
// only; no lock.
//
// A pass works on the host byte queue's bytes in place, a block at a time:
// only a byte equal to the sync pattern's last byte can end an INIT, so the
// runs between such bytes are copied into the packet (or ignored) whole, and
// the INIT window (the last 25 bytes received) is brought up to date at the
// end of each block instead of at every byte. Dumps, counters and the
// discarded count come out as if every byte were taken on its own.
#include "protocol/framer.h"

#include <algorithm>
#include <cstring>

#include "record/counters.h"
#include "hostlink/hostconnection.h"
#include "framework/gcircularbuffer.h"
#include "protocol/discarded.h"
#include "protocol/limited.h"
#include "hostlink/packet.h"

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

FramerState framer GUARDED_BY(mgrPassLock);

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

namespace {

// Only a byte equal to the sync pattern's last byte can end an INIT request.
constexpr uint8_t kInitLastByte = wire::initSyncPattern[wire::kInitPatternLength - 1];

// Whether the 25 bytes at request (oldest first, the last one kInitLastByte)
// are a valid INIT request: class 0x40, length 25, command 26, the sync
// pattern, and the checksum over the 25 bytes.
bool isInitRequest(const uint8_t* request) {
  if (request[wire::kCommand] != wire::kCommandInit ||
      request[wire::kLength] != wire::kInitRequestLength ||
      (request[wire::kType] & wire::kClassMask) != wire::kClassDaq ||
      std::memcmp(request + wire::kInitRequestPattern, wire::initSyncPattern,
                  wire::kInitPatternLength) != 0) {
    return false;
  }
  // Length 25 sums bytes 0..2 and 4..24: the rule applied to the request.
  return packetChecksum(request) == request[wire::kChecksum];
}

// The byte at position (0 the oldest) of the INIT window; position is below
// its count.
uint8_t windowByte(int32_t position) {
  const uint8_t* byte = nullptr;
  ByteQueue_PeekSpan(&framer.window, position, &byte);
  return *byte;
}

// The last 25 bytes received, when they form a valid INIT request: the
// newest are bytes[0..received) of the block being framed, the older ones
// the last of the INIT window (which holds what came before the block).
// Returns them, oldest first (in the block, or copied into copy), or null.
const uint8_t* receivedInit(const uint8_t* bytes, uint32_t received, uint8_t* copy) {
  constexpr uint32_t kRequest = wire::kInitRequestLength;
  if (received >= kRequest) {
    const uint8_t* request = bytes + received - kRequest;
    return isInitRequest(request) ? request : nullptr;
  }
  const int32_t held = ByteQueue_Count(&framer.window);
  const int32_t fromWindow = static_cast<int32_t>(kRequest - received);
  if (held < fromWindow) return nullptr;
  const int32_t first = held - fromWindow;  // window position of the request's byte 0
  const auto requestByte = [&](int32_t offset) {
    return offset >= fromWindow ? bytes[offset - fromWindow] : windowByte(first + offset);
  };
  // A command byte or length byte of another value settles it cheaply.
  if (requestByte(wire::kCommand) != wire::kCommandInit ||
      requestByte(wire::kLength) != wire::kInitRequestLength) {
    return nullptr;
  }
  ByteQueue_Peek(&framer.window, copy, first, fromWindow);
  if (received > 0) std::memcpy(copy + fromWindow, bytes, received);
  return isInitRequest(copy) ? copy : nullptr;
}

// Puts the first count bytes of a block just framed into the INIT window.
// Only the last 25 can stay there, so no more are put.
void windowCatchUp(const uint8_t* bytes, uint32_t count) {
  // The few bytes of a short packet go quicker one by one than as a block.
  constexpr uint32_t kShortRun = 8;
  if (count < kShortRun) {
    for (uint32_t i = 0; i < count; ++i) ByteQueue_PutByte(&framer.window, bytes[i]);
    return;
  }
  const uint32_t kept = std::min(count, static_cast<uint32_t>(wire::kInitRequestLength));
  ByteQueue_Put(&framer.window, bytes + (count - kept), static_cast<int32_t>(kept));
}

// The INIT request (25 bytes) has arrived: whatever was being assembled is
// dumped as PRE_INIT, the framer is reset and the request becomes the
// finished packet.
void finishInit(const uint8_t* request) REQUIRES(mgrPassLock) {
  if (framer.accumulated > 0) {
    hostDumpInput(framer.packet, static_cast<int16_t>(framer.accumulated), "PRE_INIT");
    // The INIT's own first bytes end the half-built packet: only what came
    // before them is lost.
    constexpr uint16_t kInitHead = wire::kInitRequestLength - 1;
    if (framer.accumulated > kInitHead) discardedAdd(framer.accumulated - kInitHead);
  }
  framerReset(false);
  framer.state = kFramerReady;
  std::memcpy(framer.packet, request, wire::kInitRequestLength);
  ByteQueue_Clear(&framer.window);
  hostDumpInput(framer.packet, wire::kInitRequestLength, "INIT");
  counterAdd(Counter::kInits);
  counterAdd(Counter::kHostPacketsIn);
}

// Bytes that arrive while a finished packet waits are dropped, each dumped
// on its own as IGNORED.
void ignoreBytes(const uint8_t* bytes, uint32_t count) REQUIRES(mgrPassLock) {
  for (uint32_t i = 0; i < count; ++i) {
    limitedDumpInput(LimitedKind::kIgnored, bytes + i, 1, "IGNORED");
  }
  counterAdd(Counter::kMisframedBytes, count);
  discardedAdd(count);
}

// Where the run of the block's bytes that the packet being assembled may
// take ends: at the byte that completes it (max(4, length byte) bytes in all,
// never more than 255), or at count when its length byte has not arrived.
uint32_t assemblyEnd(const uint8_t* bytes, uint32_t at, uint32_t count) REQUIRES(mgrPassLock) {
  const uint32_t accumulated = framer.accumulated;
  uint8_t length = 0;
  if (accumulated > wire::kLength) {
    length = framer.packet[wire::kLength];
  } else if (at + (wire::kLength - accumulated) < count) {
    length = bytes[at + (wire::kLength - accumulated)];
  } else {
    return count;
  }
  const uint32_t complete = std::max<uint32_t>(wire::kHeaderLength, length);
  return std::min(count, at + (complete - accumulated));
}

// Copies a run of the block into the packet being assembled. A packet's runs
// are short (a header, often a few bytes), and a call costs more there.
void appendRun(const uint8_t* bytes, uint32_t count) REQUIRES(mgrPassLock) {
  constexpr uint32_t kShortRun = 16;
  uint8_t* to = framer.packet + framer.accumulated;
  framer.accumulated = static_cast<uint16_t>(framer.accumulated + count);
  if (count >= kShortRun) {
    std::memcpy(to, bytes, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) to[i] = bytes[i];
}

bool packetComplete() REQUIRES(mgrPassLock) {
  return framer.accumulated >= wire::kHeaderLength &&
         framer.accumulated >= framer.packet[wire::kLength];
}

// The assembled packet is complete: a valid one becomes the finished packet
// (state 2), an invalid one is dumped as BAD CHECKSUM and dropped. Returns
// whether it was valid.
bool finishPacket() REQUIRES(mgrPassLock) {
  const bool valid = framer.accumulated == framer.packet[wire::kLength] &&
                     framer.packet[wire::kChecksum] == packetChecksum(framer.packet);
  if (valid) {
    framer.state = kFramerReady;
    counterAdd(Counter::kHostPacketsIn);
  } else {
    counterAdd(Counter::kBadChecksums);
    limitedDumpInput(LimitedKind::kBadChecksum, framer.packet,
                     static_cast<int16_t>(framer.accumulated), "BAD CHECKSUM");
    discardedAdd(framer.accumulated);
  }
  framer.accumulated = 0;
  return valid;
}

// Index of the first byte in [from, to) that may end an INIT request, or to.
uint32_t nextInitEnd(const uint8_t* bytes, uint32_t from, uint32_t to) {
  // A short run is quicker looked at here than through a call.
  constexpr uint32_t kShortRun = 16;
  if (to - from < kShortRun) {
    while (from < to && bytes[from] != kInitLastByte) ++from;
    return from;
  }
  const void* found = std::memchr(bytes + from, kInitLastByte, to - from);
  return found == nullptr ? to
                          : static_cast<uint32_t>(static_cast<const uint8_t*>(found) - bytes);
}

// Frames the count bytes at bytes (oldest first, straight from the host byte
// queue) as if each were taken on its own, and stops after the first packet
// or INIT finished (*finished). Returns the bytes used; the rest stay queued.
//
// Runs of bytes that cannot end an INIT are copied or ignored as a block; a
// byte that can is checked against the 25 bytes received up to it. The INIT
// window is brought up to date once, at the end: until then it holds what
// came before the block.
uint32_t frameBlock(const uint8_t* bytes, uint32_t count, bool* finished) REQUIRES(mgrPassLock) {
  uint32_t at = 0;  // bytes used
  while (at < count) {
    const bool waiting = framer.state == kFramerReady;
    const uint32_t runEnd = waiting ? count : assemblyEnd(bytes, at, count);
    const uint32_t stop = nextInitEnd(bytes, at, runEnd);
    if (stop > at) {
      const uint32_t run = stop - at;
      if (waiting) {
        ignoreBytes(bytes + at, run);
      } else {
        appendRun(bytes + at, run);
      }
      at = stop;
      if (!waiting && packetComplete() && finishPacket()) {
        *finished = true;
        break;
      }
      continue;
    }

    // bytes[at] may end an INIT request.
    const uint8_t byte = bytes[at++];
    uint8_t copy[wire::kInitRequestLength];
    const uint8_t* request = receivedInit(bytes, at, copy);
    if (request != nullptr) {
      finishInit(request);  // empties the window: nothing up to here stays in it
      *finished = true;
      return at;
    }
    if (waiting) {
      ignoreBytes(&byte, 1);
      continue;
    }
    framer.packet[framer.accumulated++] = byte;
    if (packetComplete() && finishPacket()) {
      *finished = true;
      break;
    }
  }
  windowCatchUp(bytes, at);
  return at;
}

}  // namespace

bool detectInit(uint8_t byte) {
  ByteQueue_PutByte(&framer.window, byte);
  if (byte != kInitLastByte) return false;
  uint8_t copy[wire::kInitRequestLength];
  return receivedInit(nullptr, 0, copy) != nullptr;
}

void framerPoll() {
  uint32_t taken = 0;
  bool finished = false;
  while (!finished && taken < kFramerBytesPerPass) {
    // The low 16 bits of the count; the queue never holds more than 9999.
    const uint32_t available = static_cast<uint16_t>(hostBytesAvailable());
    if (available == 0) break;
    const uint8_t* bytes = nullptr;
    const uint32_t count =
        std::min({hostPeekBytes(0, &bytes), available, kFramerBytesPerPass - taken});
    if (count == 0) break;
    const uint32_t used = frameBlock(bytes, count, &finished);
    hostSkipBytes(used);
    taken += used;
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
