// A port reference: what kind of port, where it is, what to show for it and,
// for socket ports, the IPv4 address and TCP port, with three text forms:
// the socket address text ("IPAddr=c0.a8.0.1;Port=9500", lowercase
// hexadecimal), a one-element markup (<PortRef PortType="5" Location="L"
// DisplayName="L" />) and a number after the last ";" of the display name.
// A value: no shared state; each object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "framework/gipaddress.h"

class GPortRef {
 public:
  GPortRef();
  GPortRef(int32_t portType, const std::string& location, const std::string& displayName,
           int32_t param1, int32_t param2, const uint8_t* data, int32_t dataLength);
  GPortRef(int32_t portType, const std::string& location, const std::string& displayName,
           const std::string& addressText, const uint8_t* data, int32_t dataLength);
  GPortRef(const GPortRef& other);
  GPortRef& operator=(const GPortRef& other);
  virtual ~GPortRef();

  int32_t GetPortType() const { return portType; }
  std::string GetLocation() const { return location; }
  std::string GetAddressText() const { return addressText; }
  std::string GetDisplayName() const { return displayName; }
  int32_t GetParam1() const { return param1; }
  int32_t GetParam2() const { return param2; }
  uint32_t GetIPAddr() const { return ipAddr; }
  uint16_t GetPort() const { return port; }
  const uint8_t* GetData() const { return data; }  // still owned by this reference
  int32_t GetDataLength() const { return dataLength; }

  // Store the value, rebuild addressText, and fill an empty location or
  // display name with addressText.
  void SetIPAddr(uint32_t address);
  void SetPort(uint16_t portNumber);

  bool CopyData(uint8_t* destination, int32_t length) const;
  bool IsEqual(const GPortRef& other) const;

  void WriteMarkup(std::iostream* stream) const;
  void GetMarkupText(std::string* text) const;
  // -1 when no element was found; otherwise 0.
  int32_t ReadMarkup(std::iostream* stream);
  int32_t ParseMarkup(const std::string& text);
  int32_t GetTrailingNumber() const;

  static const char kElementName[];      // "PortRef"
  static const char kKeyPortType[];      // "PortType"
  static const char kKeyLocation[];      // "Location"
  static const char kKeyDisplayName[];   // "DisplayName"

 private:
  int32_t portType = -1;
  std::string location;
  std::string addressText;
  std::string displayName;
  int32_t param1 = 0;
  int32_t param2 = 0;
  uint32_t ipAddr = 0;
  uint16_t port = 0;
  uint8_t* data = nullptr;  // owned, exactly dataLength bytes
  int32_t dataLength = 0;
};

void FormatSocketAddress(uint32_t ipAddr, uint16_t port, std::string* text);
// The same text for an address of either family; an IPv6 address as its
// eight 16-bit groups in the same hexadecimal, separated by ":"
// ("IPAddr=0:0:0:0:0:0:0:1;Port=9500").
void FormatSocketAddress(const GIPAddress& address, uint16_t port, std::string* text);
bool ParseSocketAddress(std::string text, uint32_t* ipAddr, uint16_t* port);
