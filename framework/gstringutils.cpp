// Narrow-text conversions. The stream conversions use the classic locale so
// that a program-wide locale can never add digit grouping or change signs.
#include "framework/gstringutils.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

// Converts between narrow text and numbers, and splits, extracts and replaces parts of strings.
// Number reading is layered: ReadUnsigned does the digits and the range check, ParseUnsigned adds
// that the whole text must be used, and IsInteger adds blanks and a sign, with StringToInt and
// SplitNameAndNumber built on it. The functions keep no state, so they can be called in any order.
std::string IntToString(int32_t v) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << v;
  return stream.str();
}

// Reads the digits at the start of text and ignores what follows. Above max, *value is set to max;
// with no digits it is left untouched. value must not be null, used may be.
NumberText ReadUnsigned(std::string_view text, uint64_t max, uint64_t* value, size_t* used,
                        int base) {
  uint64_t number = 0;
  const char* const end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, number, base);
  // Set before the result is judged, so it holds on failure too: "12ab" gives 2, no digits give 0,
  // and an overflowing number counts all its digits.
  if (used != nullptr) {
    *used = static_cast<size_t>(read.ptr - text.data());
  }
  if (read.ec == std::errc::invalid_argument) {
    return NumberText::kNone;
  }
  // from_chars leaves number alone when the digits overflow 64 bits.
  if (read.ec == std::errc::result_out_of_range || number > max) {
    *value = max;
    return NumberText::kTooLarge;
  }
  *value = number;
  return NumberText::kNumber;
}

// Trailing text makes the whole input no number, and *value then stays as it was. With max 255,
// "300" stores 255 and returns kTooLarge, while "12ab" in base 10 returns kNone.
NumberText ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value, int base) {
  size_t used = 0;
  uint64_t number = 0;
  const NumberText read = ReadUnsigned(text, max, &number, &used, base);
  if (read == NumberText::kNone || used != text.size()) {
    return NumberText::kNone;
  }
  *value = number;
  return read;
}

bool IsInteger(const std::string& text, int32_t* value) {
  // What a classic-locale stream extraction takes: blanks, an optional sign,
  // then decimal digits; what follows them is ignored.
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  bool negative = false;
  if (at != std::string::npos && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // The magnitude's limit: -2147483648 has one more than 2147483647.
  const uint64_t limit = negative ? uint64_t{1} + INT32_MAX : uint64_t{INT32_MAX};
  uint64_t magnitude = 0;
  // The npos test must come first, since substr throws on npos. A lone sign leaves at equal to the
  // size, which substr allows, and the empty rest reads as kNone. A second sign, as in "+-5", also
  // fails, because from_chars takes no sign for an unsigned type.
  const bool isInteger =
      at != std::string::npos &&
      ReadUnsigned(std::string_view(text).substr(at), limit, &magnitude) == NumberText::kNumber;
  if (value != nullptr) {
    *value = !isInteger ? 0
             : negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                        : static_cast<int32_t>(magnitude);
  }
  return isInteger;
}

// Out-of-range text gives 0 as well, so a caller that must tell a real 0 from a failure needs
// IsInteger.
int32_t StringToInt(const std::string& text) {
  int32_t value = 0;
  IsInteger(text, &value);  // 0 when there is no integer
  return value;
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

// Splits at the last space: "Port A 12" gives "Port A" and 12. If no integer follows that space,
// the whole text is the name and the number is 0.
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

// Returns what stands in text where marker stands in format. With format "id=%1;", marker "%1" and
// text "id=7;", b is 3 and e is 4, giving "7".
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
  // The last match is taken, so the field may itself contain the end text; an empty end text
  // matches at the end of text.
  const size_t e = text.rfind(endFormat);
  if (e == std::string::npos) {
    return std::string();
  }
  // The end text occurs only before or across the field's start, so the field runs to the end of
  // text.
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
    // Continuing after the inserted text keeps the loop finite when the replacement contains the
    // pattern, as in "a" to "aa".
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
// As with strncpy, no terminator is written when source has count or more characters.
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
