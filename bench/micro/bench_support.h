// Helpers shared by the microbenchmarks: host-link packets built in memory,
// the sizes every figure is measured at, and a guard that sends standard
// output (the protocol's hexadecimal dumps) to /dev/null for a while.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Packet lengths of the framing figures: the 7-byte reply size, a typical
// 64-byte command and the longest well-formed packet.
constexpr int64_t kPacketSizes[] = {7, 64, 253};

// A class-0x40 packet of the given total length (4..253) whose payload is a
// fill that never contains the INIT sync pattern; byte 3 is its checksum.
// The command byte is 0x31 (never INIT) and the sequence number is sequence.
std::vector<uint8_t> makeDaqPacket(int length, uint8_t sequence);

// As many whole packets of the given length as fit in limit bytes,
// back to back, with rising sequence numbers. *packets receives their number.
std::vector<uint8_t> makePacketStream(int length, uint32_t limit, uint32_t* packets);

// limit bytes of seeded pseudo-random noise (the same bytes on every run).
std::vector<uint8_t> makeNoise(uint32_t limit, uint32_t seed);

// The 25-byte INIT request with the given sequence number.
std::vector<uint8_t> makeInitRequest(uint8_t sequence);

// While it lives, file descriptor 1 points at /dev/null; standard output is
// flushed on both edges so nothing printed before or after is lost.
class DiscardStdout {
 public:
  DiscardStdout();
  ~DiscardStdout();
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace bench
