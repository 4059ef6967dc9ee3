// GPortRef: values, socket address text, markup form and trailing number.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "framework/gportref.h"

namespace {

// ---- Socket address text -------------------------------------------------------

struct AddressRow {
  // The top byte is the first field of the text: 0xC0A80001 is written c0.a8.0.1.
  uint32_t ipAddr;
  // Written in hexadecimal like the address fields, so 38144 (0x9500) appears as Port=9500.
  uint16_t port;
  const char* text;
};

class SocketAddressRoundTrip : public testing::TestWithParam<AddressRow> {};

// Formats the row's values, compares the text exactly, then parses that same text, so the two
// functions are held to one format as well as to each other.
TEST_P(SocketAddressRoundTrip, FormatsAndParsesBack) {
  const AddressRow& row = GetParam();
  std::string text;
  FormatSocketAddress(row.ipAddr, row.port, &text);
  EXPECT_EQ(text, row.text);

  // Both start at values no row uses. In the all-zero row this shows that the parser really writes
  // zeros rather than leaving its outputs alone.
  uint32_t ip = 0xDEADBEEF;
  uint16_t port = 0xBEEF;
  ASSERT_TRUE(ParseSocketAddress(text, &ip, &port));
  EXPECT_EQ(ip, row.ipAddr);
  EXPECT_EQ(port, row.port);
}

// The fields are lower-case hexadecimal without padding: 0x0A0B0C0D gives a.b.c.d and port 0x00F0
// gives f0. The rows cover zero, the largest values, and one-digit and two-digit fields.
INSTANTIATE_TEST_SUITE_P(
    Values, SocketAddressRoundTrip,
    testing::Values(AddressRow{0, 0, "IPAddr=0.0.0.0;Port=0"},
                    AddressRow{0xC0A80001u, 38144, "IPAddr=c0.a8.0.1;Port=9500"},
                    AddressRow{0x7F000001u, 1, "IPAddr=7f.0.0.1;Port=1"},
                    AddressRow{0x0A0B0C0Du, 0x1234, "IPAddr=a.b.c.d;Port=1234"},
                    AddressRow{0x10203040u, 0x00F0, "IPAddr=10.20.30.40;Port=f0"},
                    AddressRow{0xFFFFFFFFu, 0xFFFF, "IPAddr=ff.ff.ff.ff;Port=ffff"}));

struct ParseRow {
  const char* name;
  // A std::string rather than a C string, so that rows can be built to an exact length and can
  // hold a NUL in the middle.
  std::string text;
  // False does not mean that nothing was written: once the prefix has matched, the address is
  // stored even if the port is then missing.
  bool ok;
  uint32_t ipAddr;  // expected address; kUntouchedIp when it must not be written
  uint16_t port;    // expected port; kUntouchedPort when it must not be written
};

// Starting values for the outputs. A row that expects them back states that the parser left that
// output alone.
const uint32_t kUntouchedIp = 0xDEADBEEF;
const uint16_t kUntouchedPort = 0xBEEF;

const ParseRow kParseRows[] = {
    {"TooFewFields", "IPAddr=1.2", false, 0x01020000u, kUntouchedPort},
    {"FieldKeepsLow8Bits", "IPAddr=1ff.2.3.4;Port=10", true, 0xFF020304u, 0x10},
    {"DotBeforePort", "IPAddr=1.2.3.4.Port=10", true, 0x01020304u, 0x10},
    {"SemicolonsBetweenFields", "IPAddr=1;2;3;4;Port=5", true, 0x01020304u, 5},
    {"PortKeepsLow16Bits", "IPAddr=1.2.3.4;Port=1ffff", true, 0x01020304u, 0xFFFF},
    {"EmptyPortIsZero", "IPAddr=1.2.3.4;Port=", true, 0x01020304u, 0},
    {"EmptyFields", "IPAddr=;;;;Port=5", true, 0, 5},
    {"SignPrefixAndSpaces", "IPAddr= 0x1a.-1.+2.zz;Port= 0X10", true, 0x1AFF0200u, 0x10},
    {"TrailingGarbageIgnored", "IPAddr=12xy.34.56.78;Port=9qq", true, 0x12345678u, 9},
    {"HugeFieldsSaturate", "IPAddr=fffffffffffffffffffffff.2.3.4;Port=ffffffffffffffffffff", true,
     0xFF020304u, 0xFFFF},
    {"HugeNegativeField", "IPAddr=-fffffffffffffffffffffff.2.3.4;Port=1", true, 0x00020304u, 1},
    {"NoPortKey", "IPAddr=1.2.3.4;Prt=10", false, 0x01020304u, kUntouchedPort},
    {"EndsAfterFourthField", "IPAddr=1.2.3.4;", false, 0x01020304u, kUntouchedPort},
    {"EndsInFourthField", "IPAddr=1.2.3.4", false, 0x01020304u, kUntouchedPort},
    {"JustThePrefix", "IPAddr=", false, 0, kUntouchedPort},
    {"WrongCase", "ipaddr=1.2.3.4;Port=10", false, kUntouchedIp, kUntouchedPort},
    {"Empty", "", false, kUntouchedIp, kUntouchedPort},
    {"PrefixCutShort", "IPAdd", false, kUntouchedIp, kUntouchedPort},
    {"Length299Accepted", "IPAddr=1.2.3.4;Port=" + std::string(278, '0') + "1", true, 0x01020304u,
     1},
    {"Length300Refused", "IPAddr=1.2.3.4;Port=" + std::string(279, '0') + "1", false,
     kUntouchedIp, kUntouchedPort},
    {"EmbeddedNul", std::string("IPAddr=1.2\0.3.4;Port=7", 22), true, 0x01020304u, 7},
};

class SocketAddressParse : public testing::TestWithParam<ParseRow> {};

TEST_P(SocketAddressParse, ReadsFieldsOrFails) {
  const ParseRow& row = GetParam();
  uint32_t ip = kUntouchedIp;
  uint16_t port = kUntouchedPort;
  // An EXPECT, not an ASSERT, because the outputs matter in failing rows as well.
  EXPECT_EQ(ParseSocketAddress(row.text, &ip, &port), row.ok);
  EXPECT_EQ(ip, row.ipAddr);
  EXPECT_EQ(port, row.port);
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketAddressParse, testing::ValuesIn(kParseRows),
                         [](const testing::TestParamInfo<ParseRow>& info) {
                           // The row's name becomes part of the test's name, so it must be unique
                           // in the table and use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- Values, setters, copying, equality --------------------------------------

TEST(PortRef, DefaultIsEmptyAndEqualToAnotherDefault) {
  GPortRef a;
  GPortRef b;
  // An empty reference has type -1, not 0, so a type of 0 can be told apart from "not set".
  EXPECT_EQ(a.GetPortType(), -1);
  EXPECT_EQ(a.GetLocation(), "");
  EXPECT_EQ(a.GetAddressText(), "");
  EXPECT_EQ(a.GetDisplayName(), "");
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetDataLength(), 0);
  EXPECT_EQ(a.GetIPAddr(), 0u);
  EXPECT_EQ(a.GetPort(), 0);
  EXPECT_TRUE(a.IsEqual(b));
}

TEST(PortRef, SevenArgumentConstructorTakesLocationAsAddressText) {
  const uint8_t bytes[3] = {1, 2, 3};
  // The arguments are type, location, display name, the two parameters, and the data with its
  // length. "Here" is stored as the address text without being parsed, which is why address and
  // port stay 0.
  GPortRef ref(5, "Here", "", 11, 22, bytes, 3);
  EXPECT_EQ(ref.GetPortType(), 5);
  EXPECT_EQ(ref.GetLocation(), "Here");
  EXPECT_EQ(ref.GetAddressText(), "Here");
  EXPECT_EQ(ref.GetDisplayName(), "");
  EXPECT_EQ(ref.GetParam1(), 11);
  EXPECT_EQ(ref.GetParam2(), 22);
  EXPECT_EQ(ref.GetIPAddr(), 0u);
  EXPECT_EQ(ref.GetPort(), 0);
  // These two stop the test on failure, because the checks below read the third byte through the
  // pointer.
  ASSERT_EQ(ref.GetDataLength(), 3);
  ASSERT_NE(ref.GetData(), nullptr);
  EXPECT_NE(ref.GetData(), bytes) << "the data block must be the reference's own copy";
  EXPECT_EQ(ref.GetData()[2], 3);

  // The six-argument form takes the address text in place of the two parameters, which become 0.
  // The length of 4 is passed with a null block on purpose.
  GPortRef six(5, "Loc", "Name", "IPAddr=1.2.3.4;Port=5", nullptr, 4);
  EXPECT_EQ(six.GetAddressText(), "IPAddr=1.2.3.4;Port=5");
  EXPECT_EQ(six.GetParam1(), 0);
  EXPECT_EQ(six.GetData(), nullptr);
  EXPECT_EQ(six.GetDataLength(), 0) << "no block, so no length";
}

struct SetterRow {
  const char* name;
  bool ipFirst;
  uint32_t ip;
  uint16_t port;
  const char* location;  // also the display name
  // Expected after both setters. Each setter rebuilds this text, so it ends up the same in either
  // order, while the names keep what the first setter gave them.
  const char* addressText;
};

class PortRefSetters : public testing::TestWithParam<SetterRow> {};

// With both names empty, the first setter fills them with the socket address text of that moment,
// and the second finds them no longer empty. Setting address 0 and then port 38144 leaves the
// names at Port=0 while the address text moves on to Port=9500.
TEST_P(PortRefSetters, FirstSetterFixesEmptyNames) {
  const SetterRow& row = GetParam();
  GPortRef ref(5, "", "", 0, 0, nullptr, 0);
  if (row.ipFirst) {
    ref.SetIPAddr(row.ip);
    ref.SetPort(row.port);
  } else {
    ref.SetPort(row.port);
    ref.SetIPAddr(row.ip);
  }
  EXPECT_EQ(ref.GetLocation(), row.location);
  EXPECT_EQ(ref.GetDisplayName(), row.location);
  EXPECT_EQ(ref.GetAddressText(), row.addressText);
  EXPECT_EQ(ref.GetPort(), row.port);
  EXPECT_EQ(ref.GetIPAddr(), row.ip);
}

// In the IpThenPort row the address is set to the 0 it already has, and the names are still
// filled. A setter that returned early on an unchanged value would fail here.
INSTANTIATE_TEST_SUITE_P(
    Orders, PortRefSetters,
    testing::Values(SetterRow{"IpThenPort", true, 0, 38144, "IPAddr=0.0.0.0;Port=0",
                              "IPAddr=0.0.0.0;Port=9500"},
                    SetterRow{"PortThenIp", false, 0, 38144, "IPAddr=0.0.0.0;Port=9500",
                              "IPAddr=0.0.0.0;Port=9500"},
                    SetterRow{"IpThenPortNonZero", true, 0xC0A80001u, 38144,
                              "IPAddr=c0.a8.0.1;Port=0", "IPAddr=c0.a8.0.1;Port=9500"}),
    [](const testing::TestParamInfo<SetterRow>& info) { return std::string(info.param.name); });

// The address text starts as "Loc", taken from the location, and is replaced although it is not
// empty. Only the location and the display name are protected. Port 80 shows as hexadecimal 50.
TEST(PortRef, SettersKeepNamesThatAreNotEmpty) {
  GPortRef ref(5, "Loc", "Name", 0, 0, nullptr, 0);
  ref.SetIPAddr(0x7F000001u);
  ref.SetPort(80);
  EXPECT_EQ(ref.GetLocation(), "Loc");
  EXPECT_EQ(ref.GetDisplayName(), "Name");
  EXPECT_EQ(ref.GetAddressText(), "IPAddr=7f.0.0.1;Port=50");
}

TEST(PortRef, CopiesOwnTheirDataAndCompareEqual) {
  const uint8_t bytes[4] = {9, 8, 7, 6};
  GPortRef original(5, "L", "D", 1, 2, bytes, 4);
  original.SetIPAddr(0x01020304u);
  original.SetPort(99);

  GPortRef copy(original);
  EXPECT_TRUE(copy.IsEqual(original));
  // Equal contents at different addresses: the copy has a block of its own and does not depend on
  // the original's lifetime.
  EXPECT_NE(copy.GetData(), original.GetData());

  GPortRef assigned;
  assigned = original;
  EXPECT_TRUE(assigned.IsEqual(original));
  EXPECT_EQ(assigned.GetIPAddr(), 0x01020304u);
  EXPECT_EQ(assigned.GetPort(), 99);

  // Assigning a reference without data drops the old block.
  assigned = GPortRef();
  EXPECT_EQ(assigned.GetData(), nullptr);
  EXPECT_EQ(assigned.GetDataLength(), 0);
  EXPECT_TRUE(assigned.IsEqual(GPortRef()));
}

TEST(PortRef, SelfAssignmentKeepsEverythingIncludingData) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  GPortRef ref(5, "L", "D", 3, 4, bytes, 5);
  ref.SetPort(7);
  // A copy taken beforehand is the yardstick, since after the assignment there is no other record
  // of the old values.
  const GPortRef before(ref);
  const uint8_t* block = ref.GetData();

  // Both sides of the assignment are one object. An operator= that released its block before
  // copying from the source would lose the data here.
  GPortRef& alias = ref;
  ref = alias;
  EXPECT_TRUE(ref.IsEqual(before));
  // The pointer is unchanged too, so self-assignment must not even replace the block with an equal
  // one.
  EXPECT_EQ(ref.GetData(), block);
  uint8_t out[5] = {};
  ASSERT_TRUE(ref.CopyData(out, 5));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[4], 5);
}

// The length must equal the block's length exactly: for 3 bytes, both 2 and 4 are refused, and a
// refused call writes nothing.
TEST(PortRef, CopyDataChecksPointerAndLength) {
  const uint8_t bytes[3] = {4, 5, 6};
  GPortRef ref(5, "L", "D", 0, 0, bytes, 3);
  // One byte longer than the data, so the refused length of 4 still fits the buffer and the last
  // byte shows whether a copy of 3 ran over.
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_FALSE(ref.CopyData(out, 2));
  EXPECT_FALSE(ref.CopyData(out, 4));
  EXPECT_FALSE(ref.CopyData(nullptr, 3));
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_TRUE(ref.CopyData(out, 3));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[2], 6);
  EXPECT_EQ(out[3], 0xAA);

  GPortRef empty;
  // Without a block the call fails even though the length asked for, 0, matches the stored length.
  EXPECT_FALSE(empty.CopyData(out, 0));
}

// Each row changes one compared part of an otherwise identical reference.
struct InequalityRow {
  const char* name;
  // A plain function pointer, so the table holds no GPortRef objects and each is built inside its
  // test. The lambdas can convert to it because they capture nothing.
  GPortRef (*make)();
};

const uint8_t kBaseData[3] = {1, 2, 3};
// The reference that the rows vary. Rows that change a constructor argument repeat these calls
// with one difference, and the others start from this function, so a change here must be carried
// into them.
GPortRef MakeBase() {
  GPortRef ref(5, "L", "D", 1, 2, kBaseData, 3);
  ref.SetIPAddr(0x01020304u);
  ref.SetPort(10);
  return ref;
}

const InequalityRow kInequalityRows[] = {
    {"DataBytes",
     [] {
       const uint8_t other[3] = {1, 2, 4};
       GPortRef ref(5, "L", "D", 1, 2, other, 3);
       ref.SetIPAddr(0x01020304u);
       ref.SetPort(10);
       return ref;
     }},
    {"DataLength",
     [] {
       // Same buffer, one byte less: the bytes that both have are equal, so only the length can
       // tell them apart.
       GPortRef ref(5, "L", "D", 1, 2, kBaseData, 2);
       ref.SetIPAddr(0x01020304u);
       ref.SetPort(10);
       return ref;
     }},
    {"NoData",
     [] {
       GPortRef ref(5, "L", "D", 1, 2, nullptr, 0);
       ref.SetIPAddr(0x01020304u);
       ref.SetPort(10);
       return ref;
     }},
    {"PortType",
     [] {
       GPortRef ref(4, "L", "D", 1, 2, kBaseData, 3);
       ref.SetIPAddr(0x01020304u);
       ref.SetPort(10);
       return ref;
     }},
    {"Param2",
     [] {
       GPortRef ref(5, "L", "D", 1, 3, kBaseData, 3);
       ref.SetIPAddr(0x01020304u);
       ref.SetPort(10);
       return ref;
     }},
    {"Port",
     [] {
       GPortRef ref = MakeBase();
       // The address text follows the port, so this row differs in both; the address row below
       // does likewise. The location stays "L" because it was not empty.
       ref.SetPort(11);
       return ref;
     }},
    {"IpAddr",
     [] {
       GPortRef ref = MakeBase();
       ref.SetIPAddr(0x01020305u);
       return ref;
     }},
    {"DisplayName",
     [] {
       GPortRef ref = MakeBase();
       // Markup changes just the keys it contains, so this replaces the display name and leaves
       // type, location, address and data as they were.
       ref.ParseMarkup("<PortRef DisplayName=\"E\" />");
       return ref;
     }},
};

class PortRefInequality : public testing::TestWithParam<InequalityRow> {};

TEST_P(PortRefInequality, DifferingPartMakesThemUnequal) {
  const GPortRef base = MakeBase();
  // Two separately built bases must be equal first, or the inequality below would prove nothing
  // about the changed part.
  ASSERT_TRUE(base.IsEqual(MakeBase()));
  const GPortRef other = GetParam().make();
  EXPECT_FALSE(base.IsEqual(other));
  // Checked from both sides, so that a comparison guided by only one object's data or length is
  // caught.
  EXPECT_FALSE(other.IsEqual(base));
}

INSTANTIATE_TEST_SUITE_P(Rows, PortRefInequality, testing::ValuesIn(kInequalityRows),
                         [](const testing::TestParamInfo<InequalityRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- Markup ---------------------------------------------------------------------

TEST(PortRefMarkup, WritesTheOneElementForm) {
  GPortRef ref(5, "L", "L", 0, 0, nullptr, 0);
  std::string text;
  ref.GetMarkupText(&text);
  EXPECT_EQ(text, "<PortRef PortType=\"5\" Location=\"L\" DisplayName=\"L\" />");

  std::stringstream stream;
  // The stream receives exactly the same characters, with no line break after the element.
  ref.WriteMarkup(&stream);
  EXPECT_EQ(stream.str(), text);
  ref.WriteMarkup(nullptr);   // nothing to write to
  ref.GetMarkupText(nullptr);
}

TEST(PortRefMarkup, RoundTripRestoresTypeLocationAndDisplayName) {
  const uint8_t bytes[2] = {1, 2};
  // The display name holds a semicolon and a digit, which must pass through as plain text although
  // GetTrailingNumber gives them a meaning.
  GPortRef written(5, "Some place", "Shown name;3", 7, 8, bytes, 2);
  written.SetIPAddr(0x0A000001u);
  std::string text;
  written.GetMarkupText(&text);

  GPortRef read;
  // The tests rely only on -1 meaning "no element read"; the value returned on success is left
  // open.
  EXPECT_NE(read.ParseMarkup(text), -1);
  EXPECT_EQ(read.GetPortType(), 5);
  EXPECT_EQ(read.GetLocation(), "Some place");
  EXPECT_EQ(read.GetDisplayName(), "Shown name;3");
  // Nothing else travels in the markup.
  EXPECT_EQ(read.GetAddressText(), "");
  EXPECT_EQ(read.GetIPAddr(), 0u);
  EXPECT_EQ(read.GetParam1(), 0);
  EXPECT_EQ(read.GetDataLength(), 0);
}

TEST(PortRefMarkup, ReadMarkupTakesOneElementAtATime) {
  GPortRef first(5, "A", "One", 0, 0, nullptr, 0);
  GPortRef second(6, "B", "Two", 0, 0, nullptr, 0);
  std::stringstream stream;
  // The two elements follow each other with nothing between them, so the first read must stop at
  // the end of its own element or the second would be lost.
  first.WriteMarkup(&stream);
  second.WriteMarkup(&stream);

  GPortRef read;
  EXPECT_NE(read.ReadMarkup(&stream), -1);
  EXPECT_EQ(read.GetPortType(), 5);
  EXPECT_EQ(read.GetLocation(), "A");
  EXPECT_NE(read.ReadMarkup(&stream), -1);
  EXPECT_EQ(read.GetPortType(), 6);
  EXPECT_EQ(read.GetDisplayName(), "Two");
  // The stream is used up: nothing more to read, nothing changes.
  EXPECT_EQ(read.ReadMarkup(&stream), -1);
  EXPECT_EQ(read.GetLocation(), "B");
  EXPECT_EQ(read.ReadMarkup(nullptr), -1);
}

struct MarkupRow {
  const char* name;
  const char* text;
  // Whether a complete element is there, not whether a key was read: an element whose values are
  // all unusable still counts as found.
  bool found;
  // Expected after parsing. An empty, unquoted or missing value keeps the old 7, but quoted text
  // that is not a number, such as "abc", gives 0.
  int32_t portType;
  const char* location;
  const char* displayName;
};

// Every row starts from type 7, "OldLoc", "OldName".
const MarkupRow kMarkupRows[] = {
    {"NoElement", "<Port PortType=\"5\" Location=\"A\" />", false, 7, "OldLoc", "OldName"},
    {"NothingAfterElementName", "<PortRef", false, 7, "OldLoc", "OldName"},
    {"NoClosingBracket", "<PortRef PortType=\"5\" Location=\"A\"", false, 7, "OldLoc", "OldName"},
    {"Empty", "", false, 7, "OldLoc", "OldName"},
    {"SpacesAroundEquals",
     "<PortRef PortType = \"5\" Location  =  \"A\" DisplayName= \"B\" />", true, 5, "A", "B"},
    {"EmptyValuesKeepFields", "<PortRef PortType=\"\" Location=\"\" DisplayName=\"X\" />", true,
     7, "OldLoc", "X"},
    {"MissingKeys", "<PortRef Location=\"A\">", true, 7, "A", "OldName"},
    {"KeysInAnyOrder", "<PortRef DisplayName=\"N\" Location=\"L\" PortType=\"12\" />", true, 12,
     "L", "N"},
    {"NonIntegerType", "<PortRef PortType=\"abc\" />", true, 0, "OldLoc", "OldName"},
    {"UnclosedQuote", "<PortRef Location=\"abc />", true, 7, "OldLoc", "OldName"},
    {"NoQuotes", "<PortRef PortType=5 Location=A />", true, 7, "OldLoc", "OldName"},
    {"ElementInsideText", "junk <PortRef PortType=\"3\"/> more", true, 3, "OldLoc", "OldName"},
};

class PortRefParseMarkup : public testing::TestWithParam<MarkupRow> {};

TEST_P(PortRefParseMarkup, ReadsEachKeyOnItsOwn) {
  const MarkupRow& row = GetParam();
  GPortRef ref(7, "OldLoc", "OldName", 1, 2, nullptr, 0);
  ref.SetPort(3);
  const std::string addressBefore = ref.GetAddressText();

  const int32_t result = ref.ParseMarkup(row.text);
  if (row.found) {
    EXPECT_NE(result, -1);
  } else {
    EXPECT_EQ(result, -1);
  }
  EXPECT_EQ(ref.GetPortType(), row.portType);
  EXPECT_EQ(ref.GetLocation(), row.location);
  EXPECT_EQ(ref.GetDisplayName(), row.displayName);
  EXPECT_EQ(ref.GetAddressText(), addressBefore);
  EXPECT_EQ(ref.GetPort(), 3);
  EXPECT_EQ(ref.GetParam1(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortRefParseMarkup, testing::ValuesIn(kMarkupRows),
                         [](const testing::TestParamInfo<MarkupRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- Trailing number -----------------------------------------------------------

struct TrailingRow {
  const char* name;
  std::string displayName;
  int32_t number;
};

// The number is read from after the last semicolon, or from the start if there is none, and is
// limited to the int32_t range. "Port=9500" does not begin with a number, so it gives 0. Only the
// first 299 characters count: after 299 letters the semicolon is character 300 and goes unseen,
// while after 297 letters the semicolon and the 5 are characters 298 and 299 and give 5.
const TrailingRow kTrailingRows[] = {
    {"AfterSemicolon", "Unit;12", 12},
    {"NoSemicolon", "12", 12},
    {"LastSemicolonCounts", "a;5;-3", -3},
    {"SpaceAndSign", "x; +7", 7},
    {"NoDigits", "Unit;abc", 0},
    {"Empty", "", 0},
    {"SocketAddressText", "IPAddr=0.0.0.0;Port=9500", 0},
    {"Saturates", "x;99999999999999999999", INT32_MAX},
    {"SaturatesNegative", "x;-99999999999999999999", INT32_MIN},
    {"SemicolonPast299IsIgnored", std::string(299, 'a') + ";5", 0},
    {"SemicolonWithinFirst299", std::string(297, 'a') + ";5", 5},
};

class PortRefTrailingNumber : public testing::TestWithParam<TrailingRow> {};

TEST_P(PortRefTrailingNumber, ReadsNumberAfterLastSemicolon) {
  const TrailingRow& row = GetParam();
  // The text under test goes in as the display name; the location is a fixed "L" that holds no
  // number.
  GPortRef ref(5, "L", row.displayName, 0, 0, nullptr, 0);
  EXPECT_EQ(ref.GetTrailingNumber(), row.number);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortRefTrailingNumber, testing::ValuesIn(kTrailingRows),
                         [](const testing::TestParamInfo<TrailingRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
