// The capture's frames: raw IP packets (IPv4, or IPv6 for a host link over
// IPv6) with a TCP segment or a UDP datagram, lengths and checksums (IPv4
// header, TCP/UDP over the pseudo-header) filled in, so that readers take
// them for real traffic. IPv4 addresses in host byte order, IPv6 addresses
// as 16 bytes in network order, ports in host byte order. Not thread
// safe: one builder per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpPsh = 0x08, kTcpAck = 0x10;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kIpHeaderLength = 20;
constexpr size_t kIp6HeaderLength = 40;
constexpr size_t kTcpHeaderLength = 20;
constexpr size_t kUdpHeaderLength = 8;

class CaptureFrameBuilder {
 public:
  // A segment with a 20-byte TCP header, window 65535; ack is written only
  // with kTcpAck among the flags. payload may be null when length is 0.
  std::vector<uint8_t> Tcp(uint32_t source, uint16_t sourcePort, uint32_t destination,
                           uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags,
                           const uint8_t* payload, size_t length);
  // The same segment between IPv6 addresses (16 bytes each, network order),
  // after a 40-byte IPv6 header.
  std::vector<uint8_t> Tcp6(const uint8_t* source, uint16_t sourcePort,
                            const uint8_t* destination, uint16_t destinationPort, uint32_t seq,
                            uint32_t ack, uint8_t flags, const uint8_t* payload, size_t length);
  // A datagram from port to the same port, carrying head then payload.
  std::vector<uint8_t> Udp(uint32_t source, uint32_t destination, uint16_t port,
                           const uint8_t* head, size_t headLength, const uint8_t* payload,
                           size_t length);

 private:
  std::vector<uint8_t> Ip(uint32_t source, uint32_t destination, uint8_t protocol,
                          size_t transportLength);
  // The TCP header and payload at `at` in frame (sized for them).
  static void PutTcp(std::vector<uint8_t>* frame, size_t at, uint16_t sourcePort,
                     uint16_t destinationPort, uint32_t seq, uint32_t ack, uint8_t flags,
                     const uint8_t* payload, size_t length);
  uint16_t nextId = 1;  // the IPv4 identification, one per frame
};
