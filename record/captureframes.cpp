// Frame building for the capture: header layouts, lengths, checksums.
#include "record/captureframes.h"

#include <cstring>

namespace {

// Builds complete raw IP packets in memory: an IPv4 or IPv6 header, a TCP or UDP header, then the
// payload. A frame starts as a zero-filled vector of its final size, and fields are written into
// it by byte offset, high byte first. The transport checksum comes last, because it covers the
// payload and counts its own field as zero. IPv4 frames begin in Ip and end in finish; Tcp6 does
// both steps itself, as its header and pseudo-header differ. Writes keep only the low 16 bits of a
// length, so the caller must keep packets within that range.
void put16(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  (*out)[at] = static_cast<uint8_t>(value >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(value);
}

void put32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  put16(out, at, value >> 16);
  put16(out, at + 2, value & 0xFFFF);
}

// Adds the bytes to sum as big-endian 16-bit words without folding carries, so calls can be
// chained. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402. Only the last call of a chain may therefore have an odd length.
uint32_t sumWords(const uint8_t* bytes, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) {
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  }
  if (length % 2 != 0) {
    sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  }
  return sum;
}

// Adds the carries back into the low 16 bits, then inverts. One pass may not be enough: 0x2FFFE
// gives 0x10000, which needs a second pass to reach 1, and the result is 0xFFFE.
uint16_t foldChecksum(uint32_t sum) {
  while (sum >> 16 != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The transport checksum at checksumAt, over the pseudo-header and the
// transport bytes. UDP sends a computed 0 as 0xFFFF (0 means "none").
void finish(std::vector<uint8_t>* frame, size_t checksumAt, bool udp) {
  // The fixed offsets here fit only a 20-byte IPv4 header without options. The checksum field must
  // still be zero, since the sum below runs over it too.
  const size_t transportLength = frame->size() - 20;
  uint32_t sum = sumWords(frame->data() + 12, 8, 0);  // source and destination
  sum += (*frame)[9];
  sum += static_cast<uint32_t>(transportLength);
  sum = sumWords(frame->data() + 20, transportLength, sum);
  uint16_t checksum = foldChecksum(sum);
  if (udp && checksum == 0) {
    checksum = 0xFFFF;
  }
  put16(frame, checksumAt, checksum);
}

}  // namespace

void CaptureFrameBuilder::PutTcp(std::vector<uint8_t>* frame, size_t at, uint16_t sourcePort,
                                 uint16_t destinationPort, uint32_t seq, uint32_t ack,
                                 uint8_t flags, const uint8_t* payload, size_t length) {
  put16(frame, at, sourcePort);
  put16(frame, at + 2, destinationPort);
  put32(frame, at + 4, seq);
  // Without the ACK flag the field is zeroed, whatever the caller passed.
  put32(frame, at + 8, (flags & kTcpAck) != 0 ? ack : 0);
  (*frame)[at + 12] = 5 << 4;  // header length: 5 words
  (*frame)[at + 13] = flags;
  put16(frame, at + 14, 65535);  // window
  if (length > 0) {
    std::memcpy(frame->data() + at + kTcpHeaderLength, payload, length);
  }
}

std::vector<uint8_t> CaptureFrameBuilder::Tcp(uint32_t source, uint16_t sourcePort,
                                              uint32_t destination, uint16_t destinationPort,
                                              uint32_t seq, uint32_t ack, uint8_t flags,
                                              const uint8_t* payload, size_t length) {
  std::vector<uint8_t> frame = Ip(source, destination, kProtoTcp, kTcpHeaderLength + length);
  PutTcp(&frame, kIpHeaderLength, sourcePort, destinationPort, seq, ack, flags, payload, length);
  // 36 is the IPv4 header's 20 bytes plus the checksum's offset of 16 in the TCP header.
  finish(&frame, 36, false);
  return frame;
}

std::vector<uint8_t> CaptureFrameBuilder::Tcp6(const uint8_t* source, uint16_t sourcePort,
                                               const uint8_t* destination,
                                               uint16_t destinationPort, uint32_t seq,
                                               uint32_t ack, uint8_t flags,
                                               const uint8_t* payload, size_t length) {
  const size_t transportLength = kTcpHeaderLength + length;
  std::vector<uint8_t> frame(kIp6HeaderLength + transportLength, 0);
  frame[0] = 0x60;  // version 6, traffic class and flow label 0
  put16(&frame, 4, static_cast<uint32_t>(transportLength));  // payload length
  frame[6] = kProtoTcp;                                       // next header
  frame[7] = 64;                                              // hop limit
  std::memcpy(frame.data() + 8, source, 16);
  std::memcpy(frame.data() + 24, destination, 16);
  PutTcp(&frame, kIp6HeaderLength, sourcePort, destinationPort, seq, ack, flags, payload,
         length);
  // Pseudo-header: both addresses, the upper-layer length, the next header.
  uint32_t sum = sumWords(frame.data() + 8, 32, 0);
  // The IPv6 pseudo-header holds a 32-bit length, so it is added as two 16-bit halves.
  sum += static_cast<uint32_t>(transportLength >> 16) + static_cast<uint32_t>(transportLength & 0xFFFF);
  sum += kProtoTcp;
  sum = sumWords(frame.data() + kIp6HeaderLength, transportLength, sum);
  put16(&frame, kIp6HeaderLength + 16, foldChecksum(sum));
  return frame;
}

std::vector<uint8_t> CaptureFrameBuilder::Udp(uint32_t source, uint32_t destination,
                                              uint16_t port, const uint8_t* head,
                                              size_t headLength, const uint8_t* payload,
                                              size_t length) {
  std::vector<uint8_t> frame = Ip(source, destination, kProtoUdp, 8 + headLength + length);
  put16(&frame, 20, port);
  put16(&frame, 22, port);
  // The UDP length counts its own 8-byte header: a head of 4 and a payload of 100 give 112, in an
  // IP packet of 132 bytes.
  put16(&frame, 24, static_cast<uint32_t>(8 + headLength + length));
  std::memcpy(frame.data() + 28, head, headLength);
  if (length > 0) {
    std::memcpy(frame.data() + 28 + headLength, payload, length);
  }
  finish(&frame, 26, true);
  return frame;
}

std::vector<uint8_t> CaptureFrameBuilder::Ip(uint32_t source, uint32_t destination,
                                             uint8_t protocol, size_t transportLength) {
  std::vector<uint8_t> frame(20 + transportLength, 0);
  frame[0] = 0x45;  // version 4, 5 words
  put16(&frame, 2, static_cast<uint32_t>(frame.size()));
  // Wraps from 65535 to 0. IPv6 frames don't pass through here and use no number.
  put16(&frame, 4, nextId++);
  put16(&frame, 6, 0x4000);  // don't fragment
  frame[8] = 64;             // TTL
  frame[9] = protocol;
  put32(&frame, 12, source);
  put32(&frame, 16, destination);
  // Must follow the other header fields, as it sums all 20 bytes with its own field still zero.
  put16(&frame, 10, foldChecksum(sumWords(frame.data(), 20, 0)));
  return frame;
}
