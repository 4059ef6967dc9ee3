// Reads back a capture file that the program wrote (--capture, the capture
// command): raw IPv4 or IPv6 frames through libpcap, split into the host
// conversations (TCP) and the device conversation (UDP on the device port,
// one datagram per stream event). Shared by the simulated library's replay
// and by xelbhost's; depends on nothing of the bridge but the wire layout in
// record/capture.h (constants only).
// Threads: any one at a time; a reading keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capturefile {

using Bytes = std::vector<uint8_t>;

// One stream event of the device conversation, in file order.
struct DeviceEvent {
  int64_t micros = 0;  // time stamp, microseconds since the epoch
  size_t frame = 0;    // its frame's number in the file, from 1
  uint8_t event = 0;   // 1 open, 2 close, 3 write, 4 read
  uint8_t kind = 0;    // 1 DAQX, 2 child, 0 unknown
  bool refused = false;
  uint32_t stream = 0;     // the library's handle at recording time
  int32_t deviceType = 0;
  Bytes bytes;  // the device's name (open) or the bytes written or read
};

// Bytes that crossed a host link one way in one frame.
struct HostSegment {
  int64_t micros = 0;
  size_t frame = 0;  // its frame's number in the file, from 1
  bool fromHost = false;  // true: the host sent them; false: sent to the host
  Bytes bytes;
};

// One host conversation: from a SYN (the host's arrival, or its restatement
// at the start of a file) to its FIN or the file's end.
struct HostConversation {
  std::string host;    // "ADDR:PORT" of the host
  std::string bridge;  // "ADDR:PORT" it reached
  size_t startFrame = 0;  // the number of its SYN's frame
  std::vector<HostSegment> segments;  // in file order
  bool departed = false;              // a FIN closed it
  uint64_t gapBytes = 0;  // bytes the capture dropped (sequence numbers skipped)
};

struct Recording {
  std::vector<DeviceEvent> device;
  std::vector<HostConversation> hosts;  // in order of arrival
  size_t frames = 0;
};

// Reads path; false with *error saying what is wrong (without the file's
// name): not a pcap file, another link type, a frame cut short (a truncated
// file or a frame beyond the snap length), a device datagram that does not
// parse. A file with neither conversation is read without error: the
// callers decide what they need.
bool readRecording(const std::string& path, Recording* out, std::string* error);

// Parses the frames of a file already open: each call hands one frame
// (an IPv4 or IPv6 packet) with its time stamp. Exposed for the unit tests,
// which feed hand-made frames. False with *error for a frame that is not a
// capture frame of the program's.
class FrameParser {
 public:
  explicit FrameParser(Recording* out) : out_(out) {}
  bool Frame(int64_t micros, const uint8_t* frame, size_t length, std::string* error);

 private:
  bool Tcp(int64_t micros, const std::string& source, const std::string& destination,
           const uint8_t* segment, size_t length, std::string* error);
  bool Udp(int64_t micros, const uint8_t* datagram, size_t length, std::string* error);

  Recording* out_;
  // The open conversations' state: the host's and the bridge's next
  // expected sequence numbers, by index into out_->hosts.
  struct Open {
    size_t index;
    uint32_t fromHostNext;
    uint32_t toHostNext;
    bool fromHostKnown;
    bool toHostKnown;
  };
  std::vector<Open> open_;
};

// Lower-case hex, no separators.
std::string hex(const uint8_t* bytes, size_t length);
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

}  // namespace capturefile
