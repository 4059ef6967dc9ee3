/*
 * Turns a recorded conversation into a replayable script and compares two sets of channels. Bytes
 * pass through a PacketCutter, one per direction, and the whole packets go to a Channeler, which
 * learns Controller handles from the host's packets and names the channel of each received one.
 * Sent and received packets therefore have to be fed in the order they occurred. The live replay
 * uses the same two classes, so both sides are sorted by the same rules.
 */
#include "tools/xelbhost/replayscript.h"

#include <algorithm>

#include "hostlink/packet.h"

namespace {

// The caller must have checked for at least 8 bytes. Bytes 78 56 34 12 give 0x12345678; the last
// byte is widened first so that a value of 0x80 or more does not shift into an int's sign bit.
uint32_t handleOf(const Bytes& p) {
  return p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
}

}  // namespace

// Adds to *packets without clearing it. Given 10 05 00 cc aa 10, it yields one 5-byte packet and
// keeps the last byte for the next call.
void PacketCutter::Add(const uint8_t* bytes, size_t count, std::vector<Bytes>* packets) {
  buffer_.insert(buffer_.end(), bytes, bytes + count);
  for (;;) {
    const size_t waiting = buffer_.size() - start_;
    // The length is the second byte, so one byte alone says nothing yet.
    if (waiting < 2) break;
    // A length below the header's is raised to it; a length of 0 would otherwise never advance
    // start_ and the loop would not end.
    const size_t length = std::max<size_t>(buffer_[start_ + 1], wire::kHeaderLength);
    if (waiting < length) break;
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    packets->emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
    start_ += length;
  }
  // Waiting until half the buffer is used up means an erase never moves more bytes than it drops.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {  // compact now and then, not per packet
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void Channeler::Sent(const Bytes& p) {
  // A tunnel whose inner packet opens the Controller (0x70 "Controller", or
  // 0x72) makes its handle a Controller's.
  const size_t inner = wire::kTunnelHeaderLength;
  if (p.size() < inner + 5 || p[0] != wire::kTypeTunnel) return;
  const uint8_t command = p[inner + 4];
  std::string name;
  if (p.size() > inner + wire::kInnerNameLength) {
    // The length byte comes from the packet and may promise more than is there, so the end is held
    // to the packet's size.
    const size_t from = inner + wire::kInnerName;
    const size_t to = std::min(p.size(), from + p[inner + wire::kInnerNameLength]);
    if (from < to) name.assign(p.begin() + static_cast<std::ptrdiff_t>(from),
                               p.begin() + static_cast<std::ptrdiff_t>(to));
    name = name.c_str();  // up to its NUL
  }
  if (command == wire::kCommandOpenController ||
      (command == wire::kCommandOpen && name == wire::kControllerName)) {
    // Handles are added and never removed, so one stays a Controller's for the channeler's whole
    // life, even after a close.
    controllers_.insert(handleOf(p));
  }
}

std::string Channeler::ChannelOf(const Bytes& p) const {
  if (p.size() < wire::kHeaderLength) return "answers";
  const uint8_t kind = p[0] & wire::kClassMask;
  if (kind == wire::kClassDaq) return "daqx";
  if (p[0] == wire::kTypeTunnel && p.size() >= static_cast<size_t>(wire::kTunnelHeaderLength)) {
    const uint32_t handle = handleOf(p);
    // A handle not known as a Controller's is taken for a child's, whether or not an open for it
    // was seen.
    if (controllers_.count(handle) == 0) return "handle " + std::to_string(handle);
  }
  return "answers";
}

// Walks the segments in recorded order. If the host sends INIT, gets one answer and then sends
// again, the second send carries {"answers": 1} in receivedBefore.
HostScript buildHostScript(const capturefile::HostConversation& conversation) {
  HostScript script;
  script.departed = conversation.departed;
  script.gapBytes = conversation.gapBytes;
  PacketCutter fromHost, toHost;
  Channeler channeler;
  std::map<std::string, size_t> received;
  const int64_t start =
      conversation.segments.empty() ? 0 : conversation.segments.front().micros;
  for (const capturefile::HostSegment& segment : conversation.segments) {
    std::vector<Bytes> packets;
    if (segment.fromHost) {
      fromHost.Add(segment.bytes.data(), segment.bytes.size(), &packets);
      for (const Bytes& packet : packets) channeler.Sent(packet);
      // Stores the raw bytes, unfinished packets included, and a copy of the counts so far, which
      // later packets do not change.
      script.sends.push_back(HostSend{segment.micros - start, segment.bytes, received});
    } else {
      toHost.Add(segment.bytes.data(), segment.bytes.size(), &packets);
      for (Bytes& packet : packets) {
        // Named before the packet is moved away below.
        const std::string channel = channeler.ChannelOf(packet);
        ++received[channel];
        script.received[channel].push_back(std::move(packet));
      }
    }
  }
  return script;
}

// Compares by position and does not realign after a loss: recorded A B C against received A C
// gives "changed" for #2 and "missing" for #3.
std::vector<Difference> compareChannels(const Channels& expected, const Channels& received) {
  std::set<std::string> names;
  for (const auto& entry : expected) names.insert(entry.first);
  for (const auto& entry : received) names.insert(entry.first);
  static const std::vector<Bytes> kNone;
  std::vector<Difference> differences;
  for (const std::string& name : names) {
    const auto e = expected.find(name);
    const auto r = received.find(name);
    const std::vector<Bytes>& want = e != expected.end() ? e->second : kNone;
    const std::vector<Bytes>& got = r != received.end() ? r->second : kNone;
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
      if (i >= got.size()) {
        differences.push_back(Difference{Difference::kMissing, name, i + 1, want[i], {}});
      } else if (i >= want.size()) {
        differences.push_back(Difference{Difference::kExtra, name, i + 1, {}, got[i]});
      } else if (want[i] != got[i]) {
        differences.push_back(Difference{Difference::kChanged, name, i + 1, want[i], got[i]});
      }
    }
  }
  return differences;
}

const char* differenceName(Difference::Kind kind) {
  switch (kind) {
    case Difference::kMissing:
      return "missing";
    case Difference::kExtra:
      return "extra";
    case Difference::kChanged:
      return "changed";
  }
  return "?";
}
