// What xelbhost replays: one recorded host conversation as the requests to
// send (with their recorded times) and what the host received, sorted into
// channels; and the comparison of a channel's packets with the recorded ones.
//
// Channels: "answers" (replies, INIT replies and the Controller's tunnel
// packets, in order), "daqx" (the DAQX stream's data) and "handle N" (the
// data of the child under handle N). Packets are compared in order within a
// channel only: how stream data interleaves with answers depends on timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/sim/capturereader.h"
#include "tools/xelbhost/packets.h"

// Cuts a byte stream into packets by their length byte (at least 4 bytes
// each), as the host link frames them.
class PacketCutter {
 public:
  // Appends the bytes and moves every whole packet to *packets.
  void Add(const uint8_t* bytes, size_t count, std::vector<Bytes>* packets);
  // Bytes of a packet not yet whole.
  size_t Waiting() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  size_t start_ = 0;
};

// Sorts received packets into channels. Follows the packets the host sends
// to know which tunnel handles are a Controller's.
class Channeler {
 public:
  void Sent(const Bytes& packet);
  std::string ChannelOf(const Bytes& received) const;

 private:
  std::set<uint32_t> controllers_;
};

using Channels = std::map<std::string, std::vector<Bytes>>;

// One send of the host: its bytes (as one socket write recorded them), its
// recorded time from the conversation's start, and how many packets of each
// channel the host had received before it.
struct HostSend {
  int64_t micros = 0;
  Bytes bytes;
  std::map<std::string, size_t> receivedBefore;
};

struct HostScript {
  std::vector<HostSend> sends;
  Channels received;        // every packet the host received, by channel
  bool departed = false;    // the host closed the connection at the end
  uint64_t gapBytes = 0;    // bytes the capture dropped
};

HostScript buildHostScript(const capturefile::HostConversation& conversation);

// One difference between the recorded and the received packets of a channel.
struct Difference {
  enum Kind { kMissing, kExtra, kChanged } kind;
  std::string channel;
  size_t index;  // from 1 within the channel
  Bytes expected, received;
};

// Every difference, channel by channel (names in order), packet by packet.
std::vector<Difference> compareChannels(const Channels& expected, const Channels& received);
const char* differenceName(Difference::Kind kind);
