// Fuzz target: the text forms of a port reference on arbitrary text.
//
// The input is the text. Each parser is compared with a reckoning of its rules
// kept here (written from the rules, not from the parser), and the round trips
// are checked: FormatSocketAddress -> ParseSocketAddress gives back the
// address and port; a reference's markup read back gives back its port type,
// location and display name; copies, self-assignment and IsEqual agree.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "framework/gportref.h"
#include "fuzz_common.h"

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c, int base) {
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The C library's long conversion where long has 32 bits: white space, a
// sign, for base 16 a "0x" prefix, digits; no digits give 0; out of range
// gives the nearest limit. Reads text up to its first NUL, as C does.
int32_t strtol32(const std::string& text, int base) {
  const std::string c(text.c_str());
  size_t i = 0;
  while (i < c.size() && isSpace(c[i])) ++i;
  bool negative = false;
  if (i < c.size() && (c[i] == '+' || c[i] == '-')) negative = c[i++] == '-';
  // "0x" counts as a prefix only when a hexadecimal digit follows it.
  if (base == 16 && i + 2 < c.size() && c[i] == '0' && (c[i + 1] == 'x' || c[i + 1] == 'X') &&
      digitValue(c[i + 2], 16) >= 0) {
    i += 2;
  }
  uint64_t magnitude = 0;
  for (; i < c.size() && digitValue(c[i], base) >= 0; ++i) {
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(c[i], base));
    if (magnitude > 0x100000000ull) magnitude = 0x100000000ull;  // beyond every limit
  }
  if (negative) return magnitude >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude >= 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// A decimal integer after optional white space, within 32 bits; 0 otherwise.
int32_t integerOf(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t magnitude = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > 0x80000000ll) return 0;
  }
  if (digits == 0) return 0;
  const int64_t value = negative ? -magnitude : magnitude;
  return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

struct SocketAddressResult {
  bool ok = false;
  bool addressStored = false;
  uint32_t address = 0;
  uint16_t port = 0;
};

SocketAddressResult reckonSocketAddress(const std::string& text) {
  SocketAddressResult result;
  if (text.size() >= 300 || text.compare(0, 7, "IPAddr=") != 0) return result;
  size_t position = 7;
  for (int field = 0; field < 4; ++field) {
    uint32_t octet = 0;
    if (position < text.size()) {
      size_t end = position;
      while (end < text.size() && text[end] != '.' && text[end] != ';') ++end;
      octet = static_cast<uint32_t>(strtol32(text.substr(position, end - position), 16)) & 0xFFu;
      position = end + 1;
    }
    result.address = result.address << 8 | octet;
  }
  result.addressStored = true;
  if (position >= text.size() || text.compare(position, 5, "Port=") != 0) return result;
  result.port = static_cast<uint16_t>(static_cast<uint32_t>(strtol32(text.substr(position + 5), 16)));
  result.ok = true;
  return result;
}

// The value of key in the element body starting at body: between the first
// double quote after the key and the next one. False when absent or empty.
bool reckonMarkupValue(const std::string& text, size_t body, const std::string& key,
                       std::string* value) {
  const size_t at = text.find(key, body);
  if (at == std::string::npos) return false;
  const size_t open = text.find('"', at + key.size());
  if (open == std::string::npos) return false;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos || close == open + 1) return false;
  *value = text.substr(open + 1, close - open - 1);
  return true;
}

void checkSocketAddress(const std::string& text) {
  const uint32_t kAddressUnset = 0xDEADBEEF;
  const uint16_t kPortUnset = 0xBEEF;
  uint32_t address = kAddressUnset;
  uint16_t port = kPortUnset;
  const bool ok = ParseSocketAddress(text, &address, &port);
  const SocketAddressResult expected = reckonSocketAddress(text);
  FUZZ_CHECK(ok == expected.ok);
  FUZZ_CHECK(address == (expected.addressStored ? expected.address : kAddressUnset));
  FUZZ_CHECK(port == (expected.ok ? expected.port : kPortUnset));
  if (!ok) return;

  std::string formatted;
  FormatSocketAddress(address, port, &formatted);
  uint32_t again = 0;
  uint16_t againPort = 0;
  FUZZ_CHECK(ParseSocketAddress(formatted, &again, &againPort));
  FUZZ_CHECK(again == address && againPort == port);
}

// Any address and port, taken from the input's first six bytes.
void checkFormatRoundTrip(const uint8_t* data, size_t size) {
  if (size < 6) return;
  const uint32_t address = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                           static_cast<uint32_t>(data[2]) << 8 | data[3];
  const uint16_t port = static_cast<uint16_t>(data[4] << 8 | data[5]);
  std::string text;
  FormatSocketAddress(address, port, &text);
  uint32_t parsedAddress = 0;
  uint16_t parsedPort = 0;
  FUZZ_CHECK(ParseSocketAddress(text, &parsedAddress, &parsedPort));
  FUZZ_CHECK(parsedAddress == address && parsedPort == port);

  GPortRef ref;
  ref.SetIPAddr(address);
  ref.SetPort(port);
  FUZZ_CHECK(ref.GetAddressText() == text && ref.GetIPAddr() == address && ref.GetPort() == port);
  FUZZ_CHECK(!ref.GetLocation().empty() && !ref.GetDisplayName().empty());
}

void checkMarkup(const std::string& text) {
  const GPortRef before(5, "here", "Unit;7", 1, 2, nullptr, 0);
  GPortRef ref(before);
  const int32_t result = ref.ParseMarkup(text);

  const size_t element = text.find("PortRef");
  const size_t body = element == std::string::npos ? std::string::npos : element + 7;
  if (element == std::string::npos || body >= text.size() ||
      text.find('>') == std::string::npos) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(ref.IsEqual(before));
    return;
  }
  FUZZ_CHECK(result != -1);
  std::string value;
  FUZZ_CHECK(ref.GetPortType() ==
             (reckonMarkupValue(text, body, "PortType", &value) ? integerOf(value) : 5));
  FUZZ_CHECK(ref.GetLocation() ==
             (reckonMarkupValue(text, body, "Location", &value) ? value : std::string("here")));
  FUZZ_CHECK(ref.GetDisplayName() ==
             (reckonMarkupValue(text, body, "DisplayName", &value) ? value : std::string("Unit;7")));
  FUZZ_CHECK(ref.GetAddressText() == before.GetAddressText() && ref.GetParam1() == 1 &&
             ref.GetParam2() == 2 && ref.GetIPAddr() == 0 && ref.GetPort() == 0);

  // The markup of what was read reads back the same, as long as the texts
  // hold nothing the unescaped form cannot carry.
  const std::string location = ref.GetLocation();
  const std::string display = ref.GetDisplayName();
  if (location.find('"') == std::string::npos && location.find('>') == std::string::npos &&
      location.find("DisplayName") == std::string::npos &&
      display.find('"') == std::string::npos && display.find('>') == std::string::npos) {
    std::string markup;
    ref.GetMarkupText(&markup);
    std::stringstream stream(markup);
    GPortRef back;
    FUZZ_CHECK(back.ReadMarkup(&stream) != -1);
    FUZZ_CHECK(back.GetPortType() == ref.GetPortType());
    FUZZ_CHECK(back.GetLocation() == location && back.GetDisplayName() == display);
  }
}

// ReadMarkup reads up to the first '>' and parses that, '>' included.
void checkReadMarkup(const std::string& text) {
  GPortRef fromStream;
  std::stringstream stream(text);
  const int32_t streamResult = fromStream.ReadMarkup(&stream);
  const size_t close = text.find('>');
  const std::string head = text.substr(0, close);
  if (head.empty()) {
    FUZZ_CHECK(streamResult == -1);
    FUZZ_CHECK(fromStream.IsEqual(GPortRef()));
    return;
  }
  GPortRef fromText;
  FUZZ_CHECK(fromText.ParseMarkup(head + ">") == streamResult);
  FUZZ_CHECK(fromStream.IsEqual(fromText));
}

void checkTrailingNumber(const std::string& text) {
  const GPortRef ref(5, "", text, 0, 0, nullptr, 0);
  const std::string name = text.substr(0, 299);
  const size_t semicolon = name.rfind(';');
  const std::string number = semicolon == std::string::npos ? name : name.substr(semicolon + 1);
  FUZZ_CHECK(ref.GetTrailingNumber() == strtol32(number, 10));
}

// Copies own their data block; equality sees every compared field.
void checkCopies(const uint8_t* data, size_t size, const std::string& text) {
  const int32_t length = static_cast<int32_t>(size > 64 ? 64 : size);
  GPortRef original(5, text, text, length, -length, data, length);
  GPortRef copy(original);
  FUZZ_CHECK(copy.IsEqual(original) && original.IsEqual(copy));
  GPortRef assigned;
  assigned = original;
  GPortRef& self = assigned;
  assigned = self;
  FUZZ_CHECK(assigned.IsEqual(original));
  FUZZ_CHECK(assigned.GetDataLength() == (length > 0 ? length : 0));
  if (length > 0) {
    FUZZ_CHECK(assigned.GetData() != original.GetData());
    uint8_t out[64];
    FUZZ_CHECK(assigned.CopyData(out, length));
    FUZZ_CHECK(!assigned.CopyData(out, length - 1));
    const GPortRef other(5, text, text, length, -length, out, length);
    out[0] = static_cast<uint8_t>(out[0] + 1);
    const GPortRef differs(5, text, text, length, -length, out, length);
    FUZZ_CHECK(other.IsEqual(original) && !differs.IsEqual(original));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkSocketAddress(text);
  checkFormatRoundTrip(data, size);
  checkMarkup(text);
  checkReadMarkup(text);
  checkTrailingNumber(text);
  checkCopies(data, size, text);
  return 0;
}
