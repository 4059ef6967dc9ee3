// Capture files read back: libpcap for the file, then the frames' IP, TCP
// and UDP headers by hand (the program wrote them; nothing else is expected).
#include "device/sim/capturereader.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "record/capture.h"

namespace capturefile {

namespace {

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
// Bits of the TCP flags byte, read at segment offset 13. A SYN without ACK marks an arriving host;
// with ACK it is the bridge's reply.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Network byte order, as the IP and TCP headers use. Each byte is widened before its shift, so a
// top byte of 0x80 or more never shifts into the sign bit of an int.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The device header inside the UDP payload stores its numbers least significant byte first, unlike
// the IP, TCP and UDP headers around it.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string ipv4Text(const uint8_t* a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

// Eight groups, uncompressed: only a key and a label here.
std::string ipv6Text(const uint8_t* a) {
  std::string text = "[";
  for (int group = 0; group < 8; ++group) {
    char part[8];
    std::snprintf(part, sizeof part, group == 0 ? "%x" : ":%x", be16(a + 2 * group));
    text += part;
  }
  return text + "]";
}

}  // namespace

std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Checks the IP header, then hands only the transport part to Tcp or Udp. Both trust the length
// they are given, so the header and total checks here must come first.
bool FrameParser::Frame(int64_t micros, const uint8_t* frame, size_t length,
                        std::string* error) {
  if (length < 1) {
    *error = "an empty frame";
    return false;
  }
  const int version = frame[0] >> 4;
  size_t header = 0;
  size_t total = 0;
  uint8_t protocol = 0;
  std::string source, destination;
  if (version == 4) {
    // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
    // header bytes.
    header = static_cast<size_t>(frame[0] & 15) * 4;
    if (length < 20 || header < 20 || length < header) {
      *error = "an IPv4 frame cut short";
      return false;
    }
    total = be16(frame + 2);
    protocol = frame[9];
    source = ipv4Text(frame + 12);
    destination = ipv4Text(frame + 16);
  } else if (version == 6) {
    header = 40;
    if (length < header) {
      *error = "an IPv6 frame cut short";
      return false;
    }
    // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one includes its
    // header, so 40 is added to give both the same meaning.
    total = header + be16(frame + 4);
    protocol = frame[6];
    source = ipv6Text(frame + 8);
    destination = ipv6Text(frame + 24);
  } else {
    *error = "a frame that is neither IPv4 nor IPv6";
    return false;
  }
  // The first test also keeps total - header from wrapping below. Captured bytes beyond total are
  // tolerated but not passed on: with total 60 and length 64, the last 4 are ignored.
  if (total < header || total > length) {
    *error = "a frame cut short (its IP header says " + std::to_string(total) +
             " bytes, " + std::to_string(length) + " were captured)";
    return false;
  }
  // Counted before the transport part is parsed, because Tcp and Udp store this value as the
  // frame's number, which starts at 1. Frames of other protocols count too.
  ++out_->frames;
  if (protocol == kProtocolTcp) {
    return Tcp(micros, source, destination, frame + header, total - header, error);
  }
  if (protocol == kProtocolUdp) return Udp(micros, frame + header, total - header, error);
  return true;  // not the program's; nothing to replay
}

// Sorts a segment into its conversation and uses sequence numbers to store new payload bytes and
// count skipped ones. Segments belonging to no open conversation are passed over without an error.
bool FrameParser::Tcp(int64_t micros, const std::string& source, const std::string& destination,
                      const uint8_t* segment, size_t length, std::string* error) {
  // The first test makes segment[12] readable for the second. Its high four bits count 32-bit
  // words, so 0x50 means a 20-byte header.
  if (length < 20 || length < static_cast<size_t>(segment[12] >> 4) * 4) {
    *error = "a TCP segment cut short";
    return false;
  }
  const size_t header = static_cast<size_t>(segment[12] >> 4) * 4;
  const std::string from = source + ":" + std::to_string(be16(segment));
  const std::string to = destination + ":" + std::to_string(be16(segment + 2));
  const uint32_t seq = be32(segment + 4);
  const uint8_t flags = segment[13];
  if ((flags & kSyn) != 0 && (flags & kAck) == 0) {
    // The host arrives (or is restated at a file's start): a new conversation.
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [&](const Open& o) {
                                 // A repeated SYN for the same pair drops only the tracking entry.
                                 // The earlier conversation stays in out_->hosts, and later
                                 // segments go to the new one.
                                 const HostConversation& c = out_->hosts[o.index];
                                 return c.host == from && c.bridge == to;
                               }),
                open_.end());
    HostConversation conversation;
    conversation.host = from;
    conversation.bridge = to;
    conversation.startFrame = out_->frames;
    out_->hosts.push_back(std::move(conversation));
    // The SYN itself uses up one sequence number: after a SYN with 1000, the host's first byte is
    // expected at 1001. The other direction stays unknown until a SYN-ACK or its first payload. An
    // index is kept because growing hosts may move its elements.
    open_.push_back(Open{out_->hosts.size() - 1, seq + 1, 0, true, false});
    return true;
  }
  // Either direction may match, since both ends' segments belong to the same conversation.
  auto found = std::find_if(open_.begin(), open_.end(), [&](const Open& o) {
    const HostConversation& c = out_->hosts[o.index];
    return (c.host == from && c.bridge == to) || (c.host == to && c.bridge == from);
  });
  if (found == open_.end()) return true;  // the end of a conversation already closed
  HostConversation& conversation = out_->hosts[found->index];
  const bool fromHost = conversation.host == from;
  // From here on, next and known refer to the sender's direction only. They point into open_, so
  // they must not be used once found is erased.
  uint32_t& next = fromHost ? found->fromHostNext : found->toHostNext;
  bool& known = fromHost ? found->fromHostKnown : found->toHostKnown;
  if ((flags & kSyn) != 0) {  // the bridge's SYN-ACK
    next = seq + 1;
    known = true;
    return true;
  }
  const uint8_t* payload = segment + header;
  size_t count = length - header;
  // A bare acknowledgement carries no payload and leaves the expected sequence number alone.
  if (count > 0) {
    // Without a SYN-ACK to start from, the first payload sets the position, so nothing before it
    // is counted as a gap.
    if (!known) {
      next = seq;
      known = true;
    }
    // Subtracting in 32 bits and reading the result as signed keeps the order right across
    // wrap-around: seq 5 against next 0xFFFFFFFB gives 10 ahead, not a huge step back.
    const int32_t ahead = static_cast<int32_t>(seq - next);
    if (ahead > 0) {
      conversation.gapBytes += static_cast<uint32_t>(ahead);
    } else if (ahead < 0) {  // bytes already seen: keep the new ones only
      // With next at 1100, a segment at 1050 of 80 bytes has ahead = -50, so 50 bytes are skipped
      // and 30 kept. Widening before the negation avoids overflow for the lowest int32_t, and the
      // minimum keeps count from wrapping.
      const size_t overlap = std::min(count, static_cast<size_t>(-static_cast<int64_t>(ahead)));
      payload += overlap;
      count -= overlap;
    }
    // A segment holding nothing new is not recorded.
    if (count > 0) {
      conversation.segments.push_back(
          HostSegment{micros, out_->frames, fromHost, Bytes(payload, payload + count)});
    }
    next = seq + static_cast<uint32_t>(length - header);
  }
  // Tested after the payload is stored, so data sent along with the FIN is kept. A FIN from either
  // side ends the conversation; later segments of the pair are ignored until a new SYN.
  if ((flags & kFin) != 0) {
    conversation.departed = true;
    open_.erase(found);
  }
  return true;
}

// Turns one datagram into one DeviceEvent. Traffic on other ports is skipped quietly, but a
// malformed datagram on the device port is an error.
bool FrameParser::Udp(int64_t micros, const uint8_t* datagram, size_t length,
                      std::string* error) {
  if (length < 8) {
    *error = "a UDP datagram cut short";
    return false;
  }
  if (be16(datagram) != kDevicePort || be16(datagram + 2) != kDevicePort) return true;
  const size_t udpLength = be16(datagram + 4);
  // The UDP length field includes the 8-byte UDP header. Requiring the whole device header as well
  // makes the fixed-offset reads below stay inside the datagram.
  if (udpLength < 8 + kDeviceHeaderLength || udpLength > length) {
    *error = "a device datagram cut short";
    return false;
  }
  const uint8_t* head = datagram + 8;
  if (head[kDeviceHeaderVersion] != kDeviceHeaderVersionValue) {
    *error = "a device datagram of version " + std::to_string(head[kDeviceHeaderVersion]) +
             " (this reader knows version " + std::to_string(kDeviceHeaderVersionValue) + ")";
    return false;
  }
  DeviceEvent event;
  event.micros = micros;
  event.frame = out_->frames;
  event.event = head[kDeviceHeaderEvent];
  if (event.event < 1 || event.event > 4) {
    *error = "a device datagram with event " + std::to_string(event.event);
    return false;
  }
  event.kind = head[kDeviceHeaderKind];
  event.refused = head[kDeviceHeaderStatus] != 0;
  event.stream = le32(head + kDeviceHeaderStream);
  event.deviceType = static_cast<int32_t>(le32(head + kDeviceHeaderType));
  // The end comes from the UDP length, not from the captured length. A datagram of exactly 8 +
  // kDeviceHeaderLength bytes gives an event with no bytes.
  event.bytes.assign(head + kDeviceHeaderLength, datagram + udpLength);
  out_->device.push_back(std::move(event));
  return true;
}

// Failures up to the link type check leave *out untouched; a later one leaves the frames read so
// far in it, so callers must go by the return value.
bool readRecording(const std::string& path, Recording* out, std::string* error) {
  char errorText[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> file(pcap_open_offline(path.c_str(), errorText),
                                                  pcap_close);
  if (!file) {
    *error = std::string("not a capture file: ") + errorText;
    return false;
  }
  const int link = pcap_datalink(file.get());
  if (link != DLT_RAW && link != DLT_IPV4 && link != DLT_IPV6) {
    const char* name = pcap_datalink_val_to_name(link);
    *error = "link type " + std::to_string(link) + " (" + (name != nullptr ? name : "unknown") +
             "), not raw IP as the program writes";
    return false;
  }
  *out = Recording();
  // One parser serves the whole file, because its open conversations carry over from frame to
  // frame.
  FrameParser parser(out);
  for (size_t number = 1;; ++number) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(file.get(), &header, &data);
    if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
    // Anything but a frame or the end of the file is an error, such as a file that stops in the
    // middle of a record.
    if (rc != 1) {
      *error = "frame " + std::to_string(number) + ": " + pcap_geterr(file.get());
      return false;
    }
    if (header->caplen < header->len) {
      *error = "frame " + std::to_string(number) + " was cut at the snap length (" +
               std::to_string(header->caplen) + " of " + std::to_string(header->len) + " bytes)";
      return false;
    }
    // Widened before multiplying, so the product is computed in 64 bits whatever the width of
    // tv_sec.
    const int64_t micros =
        static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
    std::string why;
    // libpcap may reuse data at the next read, so the parser copies the payloads it keeps.
    if (!parser.Frame(micros, data, header->caplen, &why)) {
      *error = "frame " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace capturefile
