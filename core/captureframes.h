// The capture's frames: raw IPv4 packets with a TCP segment or a UDP
// datagram, lengths and checksums (IPv4 header, TCP/UDP over the
// pseudo-header) filled in, so that readers take them for real traffic.
// Addresses IPv4 in host byte order, ports in host byte order. Not thread
// safe: one builder per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAck = 0x10;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kIpHeaderLength = 20;
constexpr size_t kTcpHeaderLength = 20;
constexpr size_t kUdpHeaderLength = 8;

class CaptureFrameBuilder {
 public:
  // A segment with a 20-byte TCP header, window 65535; ack is written only
  // with kTcpAck among the flags. payload may be null when length is 0.
  std::vector<uint8_t> Tcp(uint32_t source, uint16_t sourcePort, uint32_t destination,
                           uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags,
                           const uint8_t* payload, size_t length);
  // A datagram from port to the same port, carrying head then payload.
  std::vector<uint8_t> Udp(uint32_t source, uint32_t destination, uint16_t port,
                           const uint8_t* head, size_t headLength, const uint8_t* payload,
                           size_t length);

 private:
  std::vector<uint8_t> Ip(uint32_t source, uint32_t destination, uint8_t protocol,
                          size_t transportLength);
  uint16_t nextId = 1;  // the IPv4 identification, one per frame
};
