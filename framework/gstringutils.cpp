// Narrow-text conversions. The stream conversions use the classic locale so
// that a program-wide locale can never add digit grouping or change signs.
#include "framework/gstringutils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

std::string IntToString(int32_t v) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << v;
  return stream.str();
}

bool IsInteger(const std::string& text, int32_t* value) {
  // Extracted as a 64-bit number so that a value outside the 32-bit range is
  // seen as such instead of being clamped; a failed extraction (no digits,
  // or too long for 64 bits) sets the fail bit.
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  long long number = 0;
  stream >> number;
  const bool isInteger = !stream.fail() && number >= INT32_MIN && number <= INT32_MAX;
  if (value != nullptr) {
    *value = isInteger ? static_cast<int32_t>(number) : 0;
  }
  return isInteger;
}

int32_t StringToInt(const std::string& text) {
  if (!IsInteger(text)) {
    return 0;
  }
  // In range: IsInteger has just read the same leading number.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

bool IsAllDigits(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::string SplitNameAndNumber(const std::string& text, int32_t* number) {
  std::string name = text;
  int32_t value = 0;
  const size_t space = text.rfind(' ');
  if (space != std::string::npos) {
    const std::string base = text.substr(0, space);
    const std::string numberText = text.substr(space + 1);
    if (!numberText.empty() && IsInteger(numberText)) {
      name = base;
      value = StringToInt(numberText);
    }
  }
  if (number != nullptr) {
    *number = value;
  }
  return name;
}

std::string ExtractFormatField(const std::string& text, const std::string& format,
                               const std::string& marker) {
  const size_t markerAt = format.find(marker);
  if (markerAt == std::string::npos) {
    return std::string();
  }
  const std::string beginFormat = format.substr(0, markerAt);
  const std::string endFormat = format.substr(markerAt + marker.size());
  const size_t beginAt = text.find(beginFormat);
  if (beginAt == std::string::npos) {
    return std::string();
  }
  const size_t b = beginAt + beginFormat.size();
  const size_t e = text.rfind(endFormat);
  if (e == std::string::npos) {
    return std::string();
  }
  if (e < b) {
    return text.substr(b);
  }
  return text.substr(b, e - b);
}

std::string ReplaceAll(std::string text, const std::string& pattern,
                       const std::string& replacement) {
  if (text.empty() || pattern.empty()) {
    return text;
  }
  size_t position = 0;
  for (;;) {
    const size_t found = text.find(pattern, position);
    if (found == std::string::npos) {
      break;
    }
    text.replace(found, pattern.size(), replacement);
    position = found + replacement.size();
  }
  return text;
}

std::string CharToString(char c) { return std::string(1, c); }
std::string EmptyString() { return std::string(); }
std::string CountOf(uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string ToNarrowString(const std::string& text) { return text; }
std::string ToNarrowString(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

char* StrCpy(char* destination, const char* source) { return std::strcpy(destination, source); }
char* StrNCpy(char* destination, const char* source, size_t count) {
  return std::strncpy(destination, source, count);
}
long StrToL(const char* text, char** end, int base) { return std::strtol(text, end, base); }
double StrToD(const char* text, char** end) { return std::strtod(text, end); }
size_t StrLen(const char* text) { return std::strlen(text); }
int StrCmp(const char* a, const char* b) { return std::strcmp(a, b); }
int StrNCmp(const char* a, const char* b, size_t count) { return std::strncmp(a, b, count); }
// A negative char passed to the <cctype> functions is undefined behaviour;
// the byte is widened as unsigned first.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsPrint(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool IsInvalidValue(int32_t v) { return v == -1; }
int32_t InvalidValue() { return -1; }
