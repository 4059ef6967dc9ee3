// Packet builders and the standard-output guard of the microbenchmarks.
#include "bench/micro/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "hostlink/packet.h"

namespace bench {

std::vector<uint8_t> makeDaqPacket(int length, uint8_t sequence) {
  std::vector<uint8_t> packet(static_cast<size_t>(length), 0);
  packet[wire::kType] = wire::kClassDaq;
  packet[wire::kLength] = static_cast<uint8_t>(length);
  packet[wire::kSequence] = sequence;
  // A packet of the minimum length 4 ends before the command byte, so this test keeps the write
  // inside the vector.
  if (length > wire::kCommand) packet[wire::kCommand] = 0x31;
  // Lower-case fill: the sync pattern is upper case, digits and '-'.
  for (int i = wire::kCommand + 1; i < length; ++i) {
    // The sequence number shifts the alphabet so that neighbouring packets differ: index 30 with
    // sequence 1 gives 31 % 26 = 5, the letter f.
    packet[static_cast<size_t>(i)] = static_cast<uint8_t>('a' + (i + sequence) % 26);
  }
  // Comes last because packetChecksum is given only the pointer and reads what the packet already
  // holds.
  packet[wire::kChecksum] = packetChecksum(packet.data());
  return packet;
}

std::vector<uint8_t> makePacketStream(int length, uint32_t limit, uint32_t* packets) {
  std::vector<uint8_t> stream;
  uint32_t count = 0;
  while (stream.size() + static_cast<size_t>(length) <= limit) {
    // The cast wraps the sequence number after 255. With length 7 and limit 9999 the loop makes
    // 1428 packets (9996 bytes), and packet 256 carries sequence 0 again.
    const std::vector<uint8_t> packet = makeDaqPacket(length, static_cast<uint8_t>(count));
    stream.insert(stream.end(), packet.begin(), packet.end());
    ++count;
  }
  if (packets != nullptr) *packets = count;
  return stream;
}

std::vector<uint8_t> makeNoise(uint32_t limit, uint32_t seed) {
  std::mt19937 generator(seed);
  // Draws int because the standard does not allow uint8_t as the type of this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> noise(limit);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(byte(generator));
  return noise;
}

std::vector<uint8_t> makeInitRequest(uint8_t sequence) {
  std::vector<uint8_t> packet(wire::kInitRequestLength, 0);
  packet[wire::kType] = wire::kClassDaq;
  packet[wire::kLength] = wire::kInitRequestLength;
  packet[wire::kSequence] = sequence;
  packet[wire::kCommand] = wire::kCommandInit;
  std::memcpy(packet.data() + wire::kInitRequestPattern, wire::initSyncPattern,
              wire::kInitPatternLength);
  packet[wire::kChecksum] = packetChecksum(packet.data());
  return packet;
}

DiscardStdout::DiscardStdout() {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null cannot be opened, output simply stays where it was.
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

DiscardStdout::~DiscardStdout() {
  // Must precede the dup2: text still buffered would otherwise come out on the restored
  // descriptor.
  std::fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
}

}  // namespace bench
