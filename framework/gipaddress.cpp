// IP addresses of both families: values, mapping and blocks.
#include "framework/gipaddress.h"

#include <cstring>

namespace {

// ::ffff:0:0/96, the IPv6 form of IPv4 addresses.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

int familyBits(const GIPAddress& address) { return address.v6 ? 128 : 32; }

}  // namespace

GIPAddress GIPAddressFromIPv4(uint32_t address) {
  GIPAddress result;
  result.bytes[0] = static_cast<uint8_t>(address >> 24);
  result.bytes[1] = static_cast<uint8_t>(address >> 16);
  result.bytes[2] = static_cast<uint8_t>(address >> 8);
  result.bytes[3] = static_cast<uint8_t>(address);
  return result;
}

uint32_t GIPAddressIPv4(const GIPAddress& address) {
  if (address.v6) {
    return 0;
  }
  // Each byte is widened to 32 bits before shifting, as a promoted int would overflow for a first
  // byte of 128 or more.
  return static_cast<uint32_t>(address.bytes[0]) << 24 |
         static_cast<uint32_t>(address.bytes[1]) << 16 |
         static_cast<uint32_t>(address.bytes[2]) << 8 | address.bytes[3];
}

bool GIPAddressIsAny(const GIPAddress& address) {
  for (int i = 0; i < familyBits(address) / 8; ++i) {
    if (address.bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

GIPAddress GIPAddressUnmapped(const GIPAddress& address) {
  if (!address.v6 || std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) != 0) {
    return address;
  }
  // The result starts out as IPv4 with zeroed bytes, so only the last four of the sixteen need
  // copying.
  GIPAddress result;
  std::memcpy(result.bytes, address.bytes + 12, 4);
  return result;
}

bool GIPAddressEqual(const GIPAddress& a, const GIPAddress& b) {
  // The family test comes first, so the width taken from a also holds for b.
  return a.v6 == b.v6 && std::memcmp(a.bytes, b.bytes, familyBits(a) / 8) == 0;
}

GIPBlock GIPBlockMake(const GIPAddress& address, uint8_t prefix) {
  GIPBlock block;
  block.network = address;
  const int bits = familyBits(address);
  block.prefix = prefix > bits ? static_cast<uint8_t>(bits) : prefix;
  for (int bit = block.prefix; bit < 128; ++bit) {
    block.network.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return block;
}

bool GIPBlockContains(const GIPBlock& block, const GIPAddress& address) {
  // A mapped IPv4 address counts as IPv6 here; it matches an IPv4 block only after
  // GIPAddressUnmapped.
  if (block.network.v6 != address.v6) {
    return false;
  }
  const int whole = block.prefix / 8;
  if (std::memcmp(block.network.bytes, address.bytes, static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const int rest = block.prefix % 8;
  // Prefix 0 ends here with every address of the family matching; prefix 128 must end here, since
  // bytes[16] does not exist.
  if (rest == 0) {
    return true;
  }
  // Prefix 20 leaves rest 4: the cast cuts 0xFF0 to 0xF0, so the upper half of byte 2 decides.
  const uint8_t mask = static_cast<uint8_t>(0xFFu << (8 - rest));
  return (block.network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}
