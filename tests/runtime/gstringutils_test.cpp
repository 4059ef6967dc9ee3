// Tables of the narrow-text conversions.
#include "framework/gstringutils.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <locale>
#include <ostream>
#include <string>

namespace {

// One text with the single outcome that IsInteger and StringToInt must share. A row that is not an
// integer carries 0, because a failed read yields 0 and not some leftover.
struct IntegerRow {
  std::string text;
  bool isInteger;
  int32_t value;  // IsInteger's out value and StringToInt's result
};

// The row's text, quoted, with control characters written as escapes.
void PrintTo(const IntegerRow& row, std::ostream* os) {
  *os << '"';
  for (const char c : row.text) {
    if (c == '\t') {
      *os << "\\t";
    } else if (c == '\n') {
      *os << "\\n";
    } else {
      *os << c;
    }
  }
  *os << '"';
}

class IntegerTest : public testing::TestWithParam<IntegerRow> {};

TEST_P(IntegerTest, IsIntegerAndStringToIntAgree) {
  const IntegerRow& row = GetParam();
  // 12345 is no row's value, so the check below also proves that IsInteger writes its out value on
  // failure: for "abc" it has to become 0.
  int32_t value = 12345;
  EXPECT_EQ(IsInteger(row.text, &value), row.isInteger) << '"' << row.text << '"';
  EXPECT_EQ(value, row.value) << '"' << row.text << '"';
  // Without an out pointer the answer must be the same.
  EXPECT_EQ(IsInteger(row.text), row.isInteger);
  EXPECT_EQ(StringToInt(row.text), row.value) << '"' << row.text << '"';
}

// Leading white space and one sign are accepted, then digits count up to the first other
// character: "0x10" stops at the x and gives 0, "1e5" gives 1. A number outside int32_t is a
// failure with 0, not clamped to the limit. The row with many leading zeros shows that the range
// is judged by value and not by the count of digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntegerTest,
    testing::Values(IntegerRow{"12", true, 12}, IntegerRow{" -7", true, -7},
                    IntegerRow{"12abc", true, 12}, IntegerRow{"", false, 0},
                    IntegerRow{"abc", false, 0}, IntegerRow{"+", false, 0},
                    IntegerRow{"-", false, 0}, IntegerRow{"99999999999", false, 0},
                    IntegerRow{"0x10", true, 0}, IntegerRow{"+5", true, 5},
                    IntegerRow{"\t\n 42 7", true, 42}, IntegerRow{"   ", false, 0},
                    IntegerRow{"- 5", false, 0}, IntegerRow{"1e5", true, 1},
                    IntegerRow{"2147483647", true, INT32_MAX},
                    IntegerRow{"-2147483648", true, INT32_MIN},
                    IntegerRow{"2147483648", false, 0}, IntegerRow{"-2147483649", false, 0},
                    IntegerRow{"99999999999999999999999", false, 0},
                    IntegerRow{"007", true, 7}, IntegerRow{"1,000", true, 1},
                    IntegerRow{"+-5", false, 0}, IntegerRow{"-+5", false, 0},
                    IntegerRow{"\v\f\r-12", true, -12}, IntegerRow{"-0", true, 0},
                    IntegerRow{"-00000000000000000000002147483648", true, INT32_MIN},
                    IntegerRow{"--1", false, 0}));

TEST(IntToStringTest, WritesPlainDecimal) {
  struct Row {
    int32_t value;
    const char* text;
  };
  // INT32_MIN is the edge to keep: its magnitude, 2147483648, does not fit int32_t, so negating it
  // before writing the digits would overflow.
  for (const Row& row : {Row{-42, "-42"}, Row{0, "0"}, Row{7, "7"}, Row{1000000, "1000000"},
                         Row{INT32_MIN, "-2147483648"}, Row{INT32_MAX, "2147483647"}}) {
    EXPECT_EQ(IntToString(row.value), row.text);
  }
}

// A program-wide locale with digit grouping must not change the texts.
TEST(IntToStringTest, IgnoresTheGlobalLocale) {
  // The grouping string holds group sizes as character values, so "\3" means groups of three. A
  // stream using this facet would write 1234567 as 1'234'567.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet and deletes it with the last locale that uses it, so there is no
  // delete here.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_EQ(IntToString(1234567), "1234567");
  EXPECT_EQ(StringToInt("1234567"), 1234567);
  // The global locale belongs to the whole process, so tests run later would inherit the grouping
  // without this. The checks above are EXPECT, which carry on after a failure, so this line is
  // still reached.
  std::locale::global(previous);
}

// The unsigned reader: what it takes, where it stops, and the limit.
TEST(ParseUnsignedTest, Rows) {
  // The two results differ when text follows the digits: ParseUnsigned wants the whole text to be
  // a number, ReadUnsigned is content with digits at the start.
  struct Row {
    std::string text;
    uint64_t max;
    int base;
    NumberText whole;     // ParseUnsigned
    NumberText start;     // ReadUnsigned
    size_t used;          // ReadUnsigned's characters taken
    uint64_t value;       // when not kNone (max when too large)
  };
  const uint64_t all = UINT64_MAX;
  const NumberText ok = NumberText::kNumber, none = NumberText::kNone,
                   large = NumberText::kTooLarge;
  // Neither function skips spaces, signs or a "0x" prefix. In the row ending in x with limit 7,
  // ReadUnsigned still takes all 23 digits and stores 7, while ParseUnsigned reports kNone, as
  // trailing text outranks a value too large. 18446744073709551616 is one above UINT64_MAX and
  // would wrap to 0 if overflow went unnoticed. In base 8, "17" is 1 * 8 + 7 = 15.
  const Row rows[] = {
      {"0", 10, 10, ok, ok, 1, 0},
      {"65535", 65535, 10, ok, ok, 5, 65535},
      {"65536", 65535, 10, large, large, 5, 65535},
      {"007", 10, 10, ok, ok, 3, 7},
      {"", all, 10, none, none, 0, 0},
      {"+5", all, 10, none, none, 0, 0},
      {"-5", all, 10, none, none, 0, 0},
      {" 5", all, 10, none, none, 0, 0},
      {"5 ", all, 10, none, ok, 1, 5},
      {"12abc", all, 10, none, ok, 2, 12},
      {"18446744073709551615", all, 10, ok, ok, 20, UINT64_MAX},
      {"18446744073709551616", all, 10, large, large, 20, UINT64_MAX},
      {"99999999999999999999999x", 7, 10, none, large, 23, 7},
      {"ff", 0xFFFFFFFF, 16, ok, ok, 2, 255},
      {"0x10", all, 16, none, ok, 1, 0},
      {"17", all, 8, ok, ok, 2, 15},
      {"8", all, 8, none, none, 0, 0},
  };
  for (const Row& row : rows) {
    uint64_t whole = 12345;
    EXPECT_EQ(ParseUnsigned(row.text, row.max, &whole, row.base), row.whole) << '"' << row.text << '"';
    // On kNone the out value stays untouched, hence 12345; on kTooLarge it becomes the limit.
    EXPECT_EQ(whole, row.whole == none ? 12345 : row.value) << '"' << row.text << '"';
    uint64_t start = 12345;
    size_t used = 99;
    EXPECT_EQ(ReadUnsigned(row.text, row.max, &start, &used, row.base), row.start)
        << '"' << row.text << '"';
    // Unlike the value, the count is written on kNone too: 99 must turn into 0.
    EXPECT_EQ(used, row.used) << '"' << row.text << '"';
    EXPECT_EQ(start, row.start == none ? 12345 : row.value) << '"' << row.text << '"';
  }
}

TEST(IsAllDigitsTest, Rows) {
  struct Row {
    std::string text;
    bool expected;
  };
  // Empty text does not count as digits. The last row has a zero byte between two digits and must
  // fail, so the check may not end at that byte. Its literal is split because "\02" would be read
  // as one escape, and the length 3 is given because a plain C string would end after the 1.
  for (const Row& row : {Row{"", false}, Row{"0123", true}, Row{"12 ", false}, Row{"-1", false},
                         Row{"9", true}, Row{"12a", false}, Row{std::string("1\xB2"), false},
                         Row{std::string("1\0" "2", 3), false}}) {
    EXPECT_EQ(IsAllDigits(row.text), row.expected) << '"' << row.text << '"';
  }
}

TEST(SplitNameAndNumberTest, Rows) {
  struct Row {
    std::string text;
    std::string name;
    int32_t number;
  };
  // The split is at the last space, so "a b 3" gives "a b" and 3. What follows is read by
  // IsInteger's rules, which is why "12x" counts as 12. With no space, or no int32_t after it, the
  // whole text is the name, trailing space included, and the number is 0.
  for (const Row& row :
       {Row{"Sensor 12", "Sensor", 12}, Row{"a b 3", "a b", 3}, Row{"Sensor x", "Sensor x", 0},
        Row{"Sensor ", "Sensor ", 0}, Row{"12", "12", 0}, Row{"Sensor 12x", "Sensor", 12},
        Row{"", "", 0}, Row{" 5", "", 5}, Row{"Port -3", "Port", -3},
        Row{"Big 99999999999", "Big 99999999999", 0}}) {
    // 777 shows that the number is set to 0 when nothing is split off.
    int32_t number = 777;
    EXPECT_EQ(SplitNameAndNumber(row.text, &number), row.name) << '"' << row.text << '"';
    EXPECT_EQ(number, row.number) << '"' << row.text << '"';
    EXPECT_EQ(SplitNameAndNumber(row.text), row.name);
  }
}

TEST(ExtractFormatFieldTest, Rows) {
  struct Row {
    std::string text;
    std::string format;
    std::string marker;
    std::string expected;
  };
  // The marker cuts the format into a beginning and an end part, and the field is what lies
  // between them in the text; a format without the marker gives "". The last end part counts, so
  // "Temp: 1 C 2 C" gives "1 C 2". If it lies before the field, as in " C Temp: 25", the field
  // runs to the end of the text.
  for (const Row& row : {
           Row{"Temp: 25 C", "Temp: %s C", "%s", "25"},
           Row{"Temp: 25 C", "Temp: %s C", "%d", ""},
           Row{"Hum: 25 C", "Temp: %s C", "%s", ""},     // beginning part missing
           Row{"Temp: 25 F", "Temp: %s C", "%s", ""},    // end part missing
           Row{"Temp: 25 C", "%s C", "%s", "Temp: 25"},  // empty beginning part
           Row{"Temp: 25 C", "Temp: %s", "%s", "25 C"},  // empty end part
           Row{"Temp: 25", "%s", "%s", "Temp: 25"},
           Row{" C Temp: 25", "Temp: %s C", "%s", "25"},  // end part before the beginning
           Row{"Temp: 1 C 2 C", "Temp: %s C", "%s", "1 C 2"},  // last end part
       }) {
    EXPECT_EQ(ExtractFormatField(row.text, row.format, row.marker), row.expected)
        << '"' << row.text << "\" / \"" << row.format << '"';
  }
}

TEST(ReplaceAllTest, Rows) {
  struct Row {
    std::string text;
    std::string pattern;
    std::string replacement;
    std::string expected;
  };
  // Replaced text is not searched again, or "a" to "aa" would never finish; here three letters
  // become six. An empty pattern leaves the text unchanged.
  for (const Row& row : {
           Row{"a\\b\\c", "\\", "", "abc"},
           Row{"aaa", "a", "aa", "aaaaaa"},
           Row{"abab", "ab", "b", "bb"},
           Row{"", "a", "b", ""},
           Row{"abc", "", "x", "abc"},
           Row{"aaaa", "aa", "a", "aa"},  // no overlap, never re-searched
           Row{"xyz", "q", "r", "xyz"},
           Row{"DeviceMutexIPAddr=0.0.0.0;Port=0", "\\", "", "DeviceMutexIPAddr=0.0.0.0;Port=0"},
       }) {
    EXPECT_EQ(ReplaceAll(row.text, row.pattern, row.replacement), row.expected)
        << '"' << row.text << "\" \"" << row.pattern << "\" \"" << row.replacement << '"';
  }
}

TEST(OneLineHelpersTest, PassThrough) {
  EXPECT_EQ(CharToString('x'), "x");
  EXPECT_EQ(EmptyString(), "");
  EXPECT_EQ(ToNarrowString(std::string("abc")), "abc");
  EXPECT_EQ(ToNarrowString("abc"), "abc");
  // Null must give empty text; building a std::string straight from a null pointer is undefined.
  EXPECT_EQ(ToNarrowString(static_cast<const char*>(nullptr)), "");

  char buffer[8] = {};
  EXPECT_EQ(StrCpy(buffer, "abc"), buffer);
  EXPECT_STREQ(buffer, "abc");
  // The z filling makes the padding visible: with a count of 5, "ab" is followed by three zero
  // bytes, and the z at positions 5 and 6 survive.
  char limited[8] = "zzzzzzz";
  EXPECT_EQ(StrNCpy(limited, "ab", 5), limited);
  EXPECT_EQ(std::string(limited, 7), std::string("ab\0\0\0zz", 7));
  char* end = nullptr;
  // The end pointer is left on the first character not taken: "ff" is 15 * 16 + 15 = 255, and "!"
  // stops it.
  EXPECT_EQ(StrToL("ff!", &end, 16), 255);
  EXPECT_EQ(*end, '!');
  EXPECT_DOUBLE_EQ(StrToD("2.5x", &end), 2.5);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(StrLen("four"), 4u);
  EXPECT_EQ(StrCmp("a", "a"), 0);
  EXPECT_LT(StrCmp("a", "b"), 0);
  // The texts differ only in their fourth character, so a count of 3 finds them equal and 4 does
  // not.
  EXPECT_EQ(StrNCmp("abcX", "abcY", 3), 0);
  EXPECT_NE(StrNCmp("abcX", "abcY", 4), 0);
  EXPECT_TRUE(IsSpace(' '));
  EXPECT_FALSE(IsSpace('a'));
  EXPECT_TRUE(IsPrint('a'));
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_TRUE(IsAlpha('Q'));
  EXPECT_FALSE(IsAlpha('1'));
  EXPECT_FALSE(IsAlpha('\xE9'));  // a byte above 127 is safe and not a letter in C
  EXPECT_TRUE(IsInvalidValue(-1));
  EXPECT_FALSE(IsInvalidValue(0));
  EXPECT_EQ(InvalidValue(), -1);
}

// A count with its noun: the singular for one only.
TEST(StringUtilsTest, CountOfTakesTheNounsFormForTheCount) {
  struct Row {
    uint64_t count;
    const char* text;
  };
  // Zero takes the plural. The last count is UINT64_MAX, which would come out as -1 if it passed
  // through a signed 64-bit type.
  for (const Row& row : {Row{0, "0 packets"}, Row{1, "1 packet"}, Row{2, "2 packets"},
                         Row{18446744073709551615ull, "18446744073709551615 packets"}}) {
    EXPECT_EQ(CountOf(row.count, "packet", "packets"), row.text);
  }
}

}  // namespace
