// Port references: plain values plus their socket address text, markup form
// and trailing display-name number.
#include "framework/gportref.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <sstream>
#include <string>

#include "framework/gstringutils.h"

const char GPortRef::kElementName[] = "PortRef";
const char GPortRef::kKeyPortType[] = "PortType";
const char GPortRef::kKeyLocation[] = "Location";
const char GPortRef::kKeyDisplayName[] = "DisplayName";

namespace {

const char kAddressPrefix[] = "IPAddr=";
const char kPortPrefix[] = "Port=";
// Socket address texts of this length or more are refused unread.
const size_t kMaxAddressText = 300;
// GetTrailingNumber looks at no more of the display name than this.
const size_t kMaxTrailingName = 299;

// strtol with the range of a 32-bit long: an out-of-range value saturates at
// the 32-bit limits, as the conversion does where long has 32 bits.
long ToLong32(const std::string& text, int base) {
  const long value = strtol(text.c_str(), nullptr, base);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return value;
}

}  // namespace

GPortRef::GPortRef() = default;

GPortRef::GPortRef(int32_t portType, const std::string& location, const std::string& displayName,
                   int32_t param1, int32_t param2, const uint8_t* data, int32_t dataLength)
    : portType(portType),
      location(location),
      addressText(location),
      displayName(displayName),
      param1(param1),
      param2(param2) {
  // Without a block (null or a length below 1) the reference holds no data,
  // so dataLength always matches what was allocated.
  if (data != nullptr && dataLength > 0) {
    this->data = new uint8_t[static_cast<size_t>(dataLength)];
    memcpy(this->data, data, static_cast<size_t>(dataLength));
    this->dataLength = dataLength;
  }
}

GPortRef::GPortRef(int32_t portType, const std::string& location, const std::string& displayName,
                   const std::string& addressText, const uint8_t* data, int32_t dataLength)
    : portType(portType), location(location), addressText(addressText), displayName(displayName) {
  if (data != nullptr && dataLength > 0) {
    this->data = new uint8_t[static_cast<size_t>(dataLength)];
    memcpy(this->data, data, static_cast<size_t>(dataLength));
    this->dataLength = dataLength;
  }
}

GPortRef::GPortRef(const GPortRef& other) { *this = other; }

GPortRef& GPortRef::operator=(const GPortRef& other) {
  portType = other.portType;
  location = other.location;
  addressText = other.addressText;
  displayName = other.displayName;
  param1 = other.param1;
  param2 = other.param2;
  ipAddr = other.ipAddr;
  port = other.port;
  if (&other == this) return *this;
  delete[] data;
  data = nullptr;
  dataLength = 0;
  if (other.dataLength > 0 && other.data != nullptr) {
    data = new uint8_t[static_cast<size_t>(other.dataLength)];
    dataLength = other.dataLength;
    other.CopyData(data, dataLength);
  }
  return *this;
}

GPortRef::~GPortRef() { delete[] data; }

void GPortRef::SetIPAddr(uint32_t address) {
  ipAddr = address;
  FormatSocketAddress(ipAddr, port, &addressText);
  if (location.empty()) location = addressText;
  if (displayName.empty()) displayName = addressText;
}

void GPortRef::SetPort(uint16_t portNumber) {
  port = portNumber;
  FormatSocketAddress(ipAddr, port, &addressText);
  if (location.empty()) location = addressText;
  if (displayName.empty()) displayName = addressText;
}

bool GPortRef::CopyData(uint8_t* destination, int32_t length) const {
  if (data == nullptr || destination == nullptr || length != dataLength) return false;
  memcpy(destination, data, static_cast<size_t>(dataLength));
  return true;
}

bool GPortRef::IsEqual(const GPortRef& other) const {
  if (portType != other.portType || location != other.location ||
      addressText != other.addressText || displayName != other.displayName ||
      param1 != other.param1 || param2 != other.param2 || dataLength != other.dataLength ||
      ipAddr != other.ipAddr || port != other.port) {
    return false;
  }
  if (dataLength == 0) return true;
  if (data == nullptr || other.data == nullptr) return false;
  return memcmp(data, other.data, static_cast<size_t>(dataLength)) == 0;
}

void GPortRef::WriteMarkup(std::iostream* stream) const {
  if (stream == nullptr) return;
  // Texts go out as they are: no escaping.
  *stream << '<' << kElementName << ' ' << kKeyPortType << "=\"" << portType << "\" "
          << kKeyLocation << "=\"" << location << "\" " << kKeyDisplayName << "=\""
          << displayName << "\" " << "/>";
}

void GPortRef::GetMarkupText(std::string* text) const {
  if (text == nullptr) return;
  std::stringstream stream;
  WriteMarkup(&stream);
  *text = stream.str();
}

int32_t GPortRef::ReadMarkup(std::iostream* stream) {
  if (stream == nullptr) return -1;
  std::string text;
  std::getline(*stream, text, '>');  // consumes the '>' without storing it
  if (text.empty()) return -1;
  text += '>';
  return ParseMarkup(text);
}

int32_t GPortRef::ParseMarkup(const std::string& text) {
  const size_t element = text.find(kElementName);
  if (element == std::string::npos) return -1;
  const size_t body = element + strlen(kElementName);
  if (body >= text.size() || text.find('>') == std::string::npos) return -1;

  // Each key is looked for on its own from the start of the body; the value
  // lies between the first double quote after the key and the next one.
  auto readValue = [&text, body](const char* key, std::string* value) {
    const size_t at = text.find(key, body);
    if (at == std::string::npos) return false;
    const size_t open = text.find('"', at + strlen(key));
    if (open == std::string::npos) return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos || close == open + 1) return false;
    *value = text.substr(open + 1, close - open - 1);
    return true;
  };

  std::string value;
  if (readValue(kKeyPortType, &value)) portType = StringToInt(value);
  if (readValue(kKeyLocation, &value)) location = value;
  if (readValue(kKeyDisplayName, &value)) displayName = value;
  return 0;
}

int32_t GPortRef::GetTrailingNumber() const {
  const std::string name = displayName.substr(0, kMaxTrailingName);
  const size_t semicolon = name.rfind(';');
  const std::string number = semicolon == std::string::npos ? name : name.substr(semicolon + 1);
  return static_cast<int32_t>(ToLong32(number, 10));
}

void FormatSocketAddress(uint32_t ipAddr, uint16_t port, std::string* text) {
  if (text == nullptr) return;
  std::ostringstream stream;
  stream << std::hex << kAddressPrefix << ((ipAddr >> 24) & 0xFFu) << '.'
         << ((ipAddr >> 16) & 0xFFu) << '.' << ((ipAddr >> 8) & 0xFFu) << '.' << (ipAddr & 0xFFu)
         << ';' << kPortPrefix << static_cast<unsigned>(port);
  *text = stream.str();
}

void FormatSocketAddress(const GIPAddress& address, uint16_t port, std::string* text) {
  if (text == nullptr) return;
  if (!address.v6) {
    FormatSocketAddress(GIPAddressIPv4(address), port, text);
    return;
  }
  std::ostringstream stream;
  stream << std::hex << kAddressPrefix;
  for (int group = 0; group < 8; ++group) {
    const unsigned value = static_cast<unsigned>(address.bytes[2 * group]) << 8 |
                           address.bytes[2 * group + 1];
    stream << (group == 0 ? "" : ":") << value;
  }
  stream << ';' << kPortPrefix << static_cast<unsigned>(port);
  *text = stream.str();
}

bool ParseSocketAddress(std::string text, uint32_t* ipAddr, uint16_t* port) {
  const size_t prefixLength = strlen(kAddressPrefix);
  if (text.size() >= kMaxAddressText || text.compare(0, prefixLength, kAddressPrefix) != 0) {
    return false;
  }
  // Each field ends at the next '.' or ';' (or the end); it is converted on
  // its own copy, so the conversion never looks past it.
  size_t position = prefixLength;
  uint32_t address = 0;
  for (int field = 0; field < 4; ++field) {
    uint32_t octet = 0;
    if (position < text.size()) {
      size_t end = text.find_first_of(".;", position);
      if (end == std::string::npos) end = text.size();
      const long value = ToLong32(text.substr(position, end - position), 16);
      octet = static_cast<uint32_t>(static_cast<unsigned long>(value)) & 0xFFu;
      position = end + 1;  // past the delimiter (or one beyond the end)
    }
    address = (address << 8) | octet;
  }
  if (ipAddr != nullptr) *ipAddr = address;
  if (position >= text.size() || text.compare(position, strlen(kPortPrefix), kPortPrefix) != 0) {
    return false;
  }
  const long value = ToLong32(text.substr(position + strlen(kPortPrefix)), 16);
  if (port != nullptr) {
    *port = static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
  }
  return true;
}
