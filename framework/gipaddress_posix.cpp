// IP address texts, read and written by the C library's inet_pton/inet_ntop.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "framework/gipaddress.h"

std::string GIPAddressText(const GIPAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
  return text;
}

std::string GIPEndpointText(const GIPAddress& address, uint16_t port) {
  const std::string host = GIPAddressText(address);
  return (address.v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool GIPAddressParse(const std::string& text, GIPAddress* address) {
  // inet_pton takes no shortened IPv4 forms and no field with a leading zero
  // ("010", which some readers take for octal); IPv6 texts may end in a
  // dotted quad (::ffff:10.0.0.1).
  GIPAddress parsed;
  if (inet_pton(AF_INET, text.c_str(), parsed.bytes) == 1) {
    *address = parsed;
    return true;
  }
  parsed.v6 = true;
  if (text.find(':') != std::string::npos &&
      inet_pton(AF_INET6, text.c_str(), parsed.bytes) == 1) {
    *address = parsed;
    return true;
  }
  return false;
}
