// The DAQX responder: INIT replies, acknowledges and the data packet source.
#include "device/sim/simdaqx.h"

#include <cstring>

#include "hostlink/packet.h"

namespace xelbsim {

// Simulates the device end of a DAQX stream. Each write is cut into packets and each packet gets
// one reply at once, while ticks produce numbered data packets independently of writes. Replies
// and data packets count in separate sequences, and an INIT request restarts only the reply one.
// The INIT test checks the length first, so the packet reads after it stay within the bytes given.
bool isInitRequest(const uint8_t* packet, uint32_t length) {
  return length == wire::kInitRequestLength &&
         (packet[wire::kType] & wire::kClassMask) == wire::kClassDaq &&
         packet[wire::kLength] == wire::kInitRequestLength &&
         packet[wire::kCommand] == wire::kCommandInit &&
         std::memcmp(packet + wire::kInitRequestPattern, wire::initSyncPattern,
                     wire::kInitPatternLength) == 0;
}

DaqxResponder::DaqxResponder(uint32_t rate, uint32_t size, uint32_t badSumEvery)
    : rate_(rate), size_(size), badSumEvery_(badSumEvery) {}

void DaqxResponder::OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) {
  uint32_t position = 0;
  while (position < count) {
    const uint32_t remaining = count - position;
    uint32_t length = remaining;
    if (remaining >= wire::kHeaderLength) {
      const uint8_t declared = bytes[position + wire::kLength];
      // The lower limit guarantees that the walk moves forward, the upper one that a packet stays
      // inside the write. A 30-byte write whose first length byte is 25 gives a 25-byte packet,
      // then the last 5 bytes are examined the same way.
      if (declared >= wire::kHeaderLength && declared <= remaining) length = declared;
    }
    Answer(bytes + position, length, out);
    position += length;
  }
}

void DaqxResponder::Answer(const uint8_t* packet, uint32_t length, std::deque<Bytes>* out) {
  if (isInitRequest(packet, length)) {
    // Reset before use, so the INIT reply carries 0 and the next acknowledge 1.
    replySequence_ = 0;
    Bytes reply = NewUnit(wire::kInitReplyLength);
    reply[wire::kType] = wire::kTypeInitReply;
    reply[wire::kLength] = wire::kInitReplyLength;
    reply[wire::kSequence] = replySequence_++;
    reply[wire::kCommand] = wire::kCommandInit;
    reply[wire::kInitReplyRequestSequence] = packet[wire::kSequence];
    std::memcpy(reply.data() + wire::kInitReplyPattern, wire::initReplyPattern,
                wire::kInitPatternLength);
    reply[wire::kChecksum] = packetChecksum(reply.data());
    out->push_back(std::move(reply));
    return;
  }
  Bytes ack = NewUnit(wire::kReplyLength);
  ack[wire::kType] = wire::kTypeAck;
  ack[wire::kLength] = wire::kReplyLength;
  ack[wire::kSequence] = replySequence_++;
  ack[wire::kReplyCommand] = length > wire::kCommand ? packet[wire::kCommand] : 0;
  ack[wire::kReplyRequestSequence] = length > wire::kSequence ? packet[wire::kSequence] : 0;
  ack[wire::kReplyStatus] = 0;
  ack[wire::kChecksum] = packetChecksum(ack.data());
  out->push_back(std::move(ack));
}

std::chrono::nanoseconds DaqxResponder::TickPeriod() const {
  // Zero makes the stream skip ticking, and returning early avoids a division by zero.
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(1000000000LL / rate_);
}

void DaqxResponder::OnTick(std::deque<Bytes>* out) {
  const uint32_t sample = samples_++;
  Bytes data = NewUnit(size_);
  data[wire::kType] = kDataType;
  data[wire::kLength] = static_cast<uint8_t>(size_);
  data[wire::kSequence] = dataSequence_++;
  data[wire::kCommand] = kDataCode;
  for (uint32_t i = 0; i < 4 && 5 + i < size_; ++i) {
    data[5 + i] = static_cast<uint8_t>(sample >> (8 * i));
  }
  for (uint32_t i = 0; 9 + i < size_; ++i) data[9 + i] = static_cast<uint8_t>(sample + 37 * i);
  uint8_t sum = packetChecksum(data.data());
  // samples_ already counts this packet, so a badSumEvery_ of 3 spoils samples 2, 5 and 8.
  if (badSumEvery_ != 0 && samples_ % badSumEvery_ == 0) sum = static_cast<uint8_t>(sum + 1);
  data[wire::kChecksum] = sum;
  out->push_back(std::move(data));
}

}  // namespace xelbsim
