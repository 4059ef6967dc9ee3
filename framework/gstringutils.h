// Conversions of narrow (8-bit) texts: integers to and from decimal text,
// splitting a trailing number off a name, the variable part of a text by a
// format, replace-all, and thin wrappers of the C text functions. Every
// operation works on its own copies: callable from any thread, no locks,
// no error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decimal text of v: optional "-" then the digits ("-42", "0").
std::string IntToString(int32_t v);
// True when text begins, after optional white space, with an optionally
// signed decimal number in the signed 32-bit range; what follows is ignored.
// *value (when given) receives the number, or 0 when text is not an integer.
bool IsInteger(const std::string& text, int32_t* value = nullptr);
// The number IsInteger finds at the start of text; 0 when there is none.
int32_t StringToInt(const std::string& text);
// How a text held an unsigned number (ReadUnsigned, ParseUnsigned).
enum class NumberText {
  kNumber,    // digits whose value is at most the limit
  kNone,      // no digit where the number starts (an empty text too), or,
              // for ParseUnsigned, something after the digits
  kTooLarge,  // digits whose value is above the limit (or above 64 bits)
};
// Reads the unsigned number at the start of text with std::from_chars: digits
// of base (2..36) only, so no blank, sign or "0x" is taken. *value receives
// the number, or max when it is too large, and is left alone for kNone;
// *used (when given) the count of characters that form the digits, too large
// or not (0 when none).
NumberText ReadUnsigned(std::string_view text, uint64_t max, uint64_t* value,
                        size_t* used = nullptr, int base = 10);
// ReadUnsigned over the whole text: anything after the digits gives kNone
// (and leaves *value alone).
NumberText ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value, int base = 10);
// True when text is not empty and every byte is '0'..'9'.
bool IsAllDigits(const std::string& text);
// Splits "name number" at the last space when what follows it is an integer
// (IsInteger): returns the name and stores the number. Otherwise returns the
// whole text and stores 0. number may be null.
std::string SplitNameAndNumber(const std::string& text, int32_t* number = nullptr);
// The part of text that stands where marker stands in format: between the
// first occurrence of format's part before marker and the last occurrence of
// its part after marker. Empty when marker or either part is not found.
std::string ExtractFormatField(const std::string& text, const std::string& format,
                               const std::string& marker);
// Replaces every occurrence of pattern, left to right without overlap; an
// inserted replacement is never searched again. An empty text or pattern
// gives text unchanged.
std::string ReplaceAll(std::string text, const std::string& pattern,
                       const std::string& replacement);
// "1 packet", "0 packets", "2 packets": count and the noun's form for it.
std::string CountOf(uint64_t count, const std::string& one, const std::string& many);

// ---- One-line helpers --------------------------------------------------------
std::string CharToString(char c);     // a text of the one character c
std::string EmptyString();            // ""
// All text in the system is narrow: both return a copy of their argument.
std::string ToNarrowString(const std::string& text);
std::string ToNarrowString(const char* text);  // null gives ""

// Straight wrappers of the C library functions of the same name.
char* StrCpy(char* destination, const char* source);
char* StrNCpy(char* destination, const char* source, size_t count);
long StrToL(const char* text, char** end, int base);
double StrToD(const char* text, char** end);
size_t StrLen(const char* text);
int StrCmp(const char* a, const char* b);
int StrNCmp(const char* a, const char* b, size_t count);
// Character classes of c taken as an unsigned byte (C locale rules).
bool IsSpace(char c);
bool IsPrint(char c);
bool IsAlpha(char c);

// -1 is the system's "no value"/"invalid" marker.
bool IsInvalidValue(int32_t v);  // v == -1
int32_t InvalidValue();          // -1
