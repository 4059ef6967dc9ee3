// An IP address of either family, as the server socket listens on and meets
// its peers, and the address blocks that decide which peers are served.
#pragma once

#include <cstdint>
#include <string>

struct GIPAddress {
  bool v6 = false;
  uint8_t bytes[16] = {};  // network order: the first 4 for IPv4, all 16 for IPv6
};

// An IPv4 address given in host byte order (192.168.0.1 is 0xC0A80001).
GIPAddress GIPAddressFromIPv4(uint32_t address);
// The IPv4 address in host byte order; 0 for an IPv6 address.
uint32_t GIPAddressIPv4(const GIPAddress& address);
// 0.0.0.0 or ::, every local address of its family.
bool GIPAddressIsAny(const GIPAddress& address);
// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d, what a dual-stack
// socket reports for an IPv4 peer) as that IPv4 address; any other unchanged.
GIPAddress GIPAddressUnmapped(const GIPAddress& address);
bool GIPAddressEqual(const GIPAddress& a, const GIPAddress& b);

// A block of addresses of one family: the first prefix bits of network.
// Bits of network beyond the prefix are always 0.
struct GIPBlock {
  GIPAddress network;
  uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6
};
// REQUIRES: prefix within its family's width. Clears the bits beyond it.
GIPBlock GIPBlockMake(const GIPAddress& address, uint8_t prefix);
// Whether address is in block; addresses of the other family never are.
bool GIPBlockContains(const GIPBlock& block, const GIPAddress& address);

// ---- Texts (gipaddress_posix.cpp) -------------------------------------------
// The usual text of either family: "192.168.0.1", "::1", "fe80::1".
std::string GIPAddressText(const GIPAddress& address);
// "192.168.0.1:38144" or, for IPv6, "[::1]:38144".
std::string GIPEndpointText(const GIPAddress& address, uint16_t port);
// A numeric address of either family, in its usual text (IPv4 only as a
// dotted quad of four decimal numbers without leading zeros). False when
// malformed.
bool GIPAddressParse(const std::string& text, GIPAddress* address);
