// The host tool's packet building, command line and decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/xelbhost/commands.h"
#include "tools/xelbhost/decode.h"
#include "tools/xelbhost/packets.h"

namespace {

// Checks the host tool's byte layouts, command line parsing and packet descriptions without a
// connection. withSum works out the checksum apart from the builders under test: it adds up all
// bytes except the one at index 3 and stores the low eight bits there. The first tests pin what
// makeInit, makeOpenChild and makeTunnel build; the decoding tables then use makeInit, makeTunnel
// and makeOpenChild to make their input, so a broken builder shows up in both places. Decoding
// also depends on a HandleBook, which each test fills before it describes a packet.
Bytes withSum(Bytes p) {
  unsigned sum = p[0] + p[1] + p[2];
  for (size_t i = 4; i < p.size(); ++i) sum += p[i];
  p[3] = static_cast<uint8_t>(sum);
  return p;
}

// Four header bytes, the command byte 0x1A and twenty characters of pattern make 25, which is also
// the length byte at index 1. The pattern therefore starts at index 5.
TEST(XelbhostPackets, InitRequestIsTheTwentyFiveByteHandshake) {
  const Bytes init = makeInit(7);
  ASSERT_EQ(init.size(), 25u);
  const std::string pattern(init.begin() + 5, init.end());
  EXPECT_EQ(pattern, "CORVANE-HOST-SYNC-V1");
  EXPECT_EQ(init, withSum(Bytes{0x40, 25, 7, 0, 0x1A, 'C', 'O', 'R', 'V', 'A', 'N', 'E', '-', 'H', 'O', 'S',
                                'T', '-', 'S', 'Y', 'N', 'C', '-', 'V', '1'}));
}

// The handle goes out low byte first, so 0x11223344 becomes 44 33 22 11. The 3 after it is the
// name's length with its NUL ("Ab" plus one), not the sequence number, which is also 3 here. The
// inner packet is 4 + 1 + 4 + 1 + 3 = 13 bytes.
TEST(XelbhostPackets, ChildOpenIsATunnelledCommandWithTheNameAndItsNul) {
  const Bytes inner = makeOpenChild(3, 0x11223344, "Ab");
  EXPECT_EQ(inner, withSum(Bytes{0x60, 13, 3, 0, 0x70, 0x44, 0x33, 0x22, 0x11, 3, 'A', 'b', 0}));
  const Bytes outer = makeTunnel(3, 1, inner);
  // The tunnel header is eight bytes, the usual four and then the handle, so the length is 8 + 13
  // = 21. The outer sum is taken over the finished inner packet, including the inner checksum
  // byte.
  Bytes expected{0x60, 21, 3, 0, 1, 0, 0, 0};
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(outer, withSum(expected));
}

// One input of parseHex; bytes is compared only when ok is true.
struct HexRow {
  const char* text;
  bool ok;
  Bytes bytes;
};

// Blanks, commas and colons may stand between bytes, and 0x may come before one. A separator
// cannot split a byte: "6 8" is refused, as is an odd number of digits.
TEST(XelbhostPackets, HexStringsTable) {
  const HexRow rows[] = {
      {"68656c6c6f", true, {0x68, 0x65, 0x6c, 0x6c, 0x6f}},
      {"68 65,6C:0x6c", true, {0x68, 0x65, 0x6c, 0x6c}},
      {"0xff", true, {0xff}},
      {"abc", false, {}},
      {"zz", false, {}},
      {"6 8", false, {}},
  };
  for (const HexRow& row : rows) {
    Bytes out;
    std::string error;
    EXPECT_EQ(parseHex(row.text, &out, &error), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(out, row.bytes) << row.text;
    } else {
      // A refusal must come with a message; what parseHex leaves in out is not checked then.
      EXPECT_FALSE(error.empty()) << row.text;
    }
  }
}

// One packet and its description, shared by the text and JSON tables. The text table takes
// expectedText as the start of the line, the JSON table as the whole line.
struct DecodeRow {
  const char* name;
  Bytes packet;
  Direction direction;
  const char* expectedText;
};

TEST(XelbhostDecode, TextTable) {
  // The book decides how a tunnel's payload is read. Handle 1 is the Controller, so its payload is
  // decoded as an inner packet; handle 3 is a child, so its payload is shown as plain data.
  HandleBook book;
  book.haveController = true;
  book.controller = 1;
  book.children.insert(3);
  // The right sum is 0x9C + 7 + 1 + 5 + 16 + 48 = 233, or 0xe9. Flipping the lowest bit gives
  // 0xe8, and the expected line names both values.
  Bytes badSum = withSum(Bytes{0x9C, 7, 1, 0, 5, 16, 48});
  badSum[3] ^= 1;
  // The row that declares 9 bytes but has 7 carries a sum that matches its bytes, yet it must read
  // "unchecked": with a wrong length the checksum is not judged.
  const DecodeRow rows[] = {
      {"refusal 48", withSum(Bytes{0x9C, 7, 1, 0, 5, 16, 48}), Direction::kReceived,
       "<- REPLY type=0x9c len=7 seq=1 sum=ok REFUSAL cmd=0x05 req_seq=16 code=48 (DAQX stream not open)"},
      {"bad checksum", badSum, Direction::kReceived,
       "<- REPLY type=0x9c len=7 seq=1 sum=BAD(expected 0xe9, got 0xe8) REFUSAL cmd=0x05 req_seq=16 code=48 (DAQX stream not open)"},
      {"length that does not add up", withSum(Bytes{0x98, 9, 0, 0, 5, 1, 0}), Direction::kReceived,
       "<- REPLY type=0x98 len=9 seq=0 LENGTH MISMATCH(declared 9, have 7) sum=unchecked"},
      {"controller ack", makeTunnel(2, 1, withSum(Bytes{0x98, 7, 2, 0, 0x70, 9, 0})), Direction::kReceived,
       "<- TUNNEL type=0x60 len=15 seq=2 sum=ok handle=1 [REPLY type=0x98 len=7 seq=2 sum=ok ACK cmd=0x70(open) req_seq=9 status=0]"},
      {"controller refusal 54", makeTunnel(0, 1, withSum(Bytes{0x9C, 7, 3, 0, 0x71, 4, 54})), Direction::kReceived,
       "<- TUNNEL type=0x60 len=15 seq=0 sum=ok handle=1 [REPLY type=0x9c len=7 seq=3 sum=ok REFUSAL cmd=0x71(close) req_seq=4 "
       "code=54 (handle in use, no such device, or the device could not be opened)]"},
      {"child data", makeTunnel(0, 3, Bytes{'h', 'i'}), Direction::kReceived,
       "<- TUNNEL type=0x60 len=10 seq=0 sum=ok handle=3 data(2)=6869 \"hi\""},
      {"sent INIT", makeInit(4), Direction::kSent,
       "-> DAQ type=0x40 len=25 seq=4 sum=ok cmd=0x1a(INIT) pattern=ok"},
  };
  for (const DecodeRow& row : rows) {
    const std::string text = describeText(row.packet, row.direction, book);
    // rfind with position 0 matches only at the start of the text, so this is a "starts with"
    // test. Anything printed after the expected part goes unnoticed.
    EXPECT_EQ(text.rfind(row.expectedText, 0), 0u) << row.name << "\n got: " << text;
  }
}

// Looks for single fields, so key order does not matter here. An empty book is enough because the
// reply is not tunnelled.
TEST(XelbhostDecode, JsonCarriesTheRefusalMeaning) {
  const std::string json = describeJson(withSum(Bytes{0x9C, 7, 1, 0, 0x75, 2, 49}), Direction::kReceived, HandleBook{});
  EXPECT_NE(json.find("\"dir\":\"in\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"code\":49"), std::string::npos) << json;
  EXPECT_NE(json.find("\"meaning\":\"unknown command\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"checksum_ok\":true"), std::string::npos) << json;
}

// The --json lines exactly: key order, numbers, booleans, null, the nested
// inner packet and the escapes of a name.
TEST(XelbhostDecode, JsonTable) {
  HandleBook book;
  book.haveController = true;
  book.controller = 1;
  book.children.insert(3);
  // The raw field repeats the packet's bytes, so these rows pin the checksums too:
  // "980900a7050100" holds 0x98 + 9 + 5 + 1 = 0xa7. A wrong length gives a null checksum_ok, while
  // the reply's fields are still decoded. Two bytes are too few for the header and give only an
  // error and the bytes.
  const DecodeRow rows[] = {
      {"refusal 48", withSum(Bytes{0x9C, 7, 1, 0, 5, 16, 48}), Direction::kReceived,
       R"({"dir":"in","class":"REPLY","type":"0x9c","length":7,"seq":1,"checksum_ok":true,"reply":"refusal",)"
       R"("command":5,"request_seq":16,"code":48,"meaning":"DAQX stream not open","raw":"9c0701e9051030"})"},
      {"truncated", Bytes{0x9C, 7}, Direction::kReceived,
       R"({"dir":"in","error":"truncated header","bytes":"9c07","raw":"9c07"})"},
      {"length that does not add up", withSum(Bytes{0x98, 9, 0, 0, 5, 1, 0}), Direction::kReceived,
       R"({"dir":"in","class":"REPLY","type":"0x98","length":9,"seq":0,"length_ok":false,)"
       R"("checksum_ok":null,"reply":"acknowledge","command":5,"request_seq":1,"status":0,)"
       R"("raw":"980900a7050100"})"},
      {"open through the controller", makeTunnel(5, 1, makeOpenChild(6, 3, "q\"b\\c\x01")),
       Direction::kSent,
       R"({"dir":"out","class":"TUNNEL","type":"0x60","length":25,"seq":5,"checksum_ok":true,"handle":1,)"
       R"("inner":{"class":"TUNNEL","type":"0x60","length":17,"seq":6,"checksum_ok":true,"command":112,)"
       R"("command_name":"open","target":3,"name":"q\"b\\c\u0001"},)"
       R"("raw":"601905cb01000000601106a67003000000077122625c630100"})"},
      {"child data", makeTunnel(0, 3, Bytes{'h', 'i'}), Direction::kReceived,
       R"({"dir":"in","class":"TUNNEL","type":"0x60","length":10,"seq":0,"checksum_ok":true,"handle":3,)"
       R"("data":"6869","raw":"600a003e030000006869"})"},
      {"sent INIT", makeInit(4), Direction::kSent,
       R"({"dir":"out","class":"DAQ","type":"0x40","length":25,"seq":4,"checksum_ok":true,"command":26,)"
       R"("command_name":"INIT","pattern_ok":true,)"
       R"("raw":"4019040e1a434f5256414e452d484f53542d53594e432d5631"})"},
  };
  for (const DecodeRow& row : rows) {
    EXPECT_EQ(describeJson(row.packet, row.direction, book), row.expectedText) << row.name;
  }
}

// A name is the device's bytes: whatever they are, the line stays JSON that
// parses, and the name's text comes back (bytes that are not UTF-8 as U+FFFD).
TEST(XelbhostDecode, JsonOfAnyNameParses) {
  HandleBook book;
  book.haveController = true;
  book.controller = 1;
  // Mixes control characters, two bytes that can never occur in UTF-8 (0xff and 0xfe) and a valid
  // two-byte character (c3 a9). Each bad byte must become its own U+FFFD, while the valid pair
  // stays as it is.
  const std::string name = "a\tb\nc\xff\xfe d\xc3\xa9";
  const std::string line =
      describeJson(makeTunnel(5, 1, makeOpenChild(6, 3, name)), Direction::kSent, book);
  nlohmann::json parsed;
  // The parser throws on malformed JSON; stopping here keeps the lookups below from running on an
  // empty value.
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
  EXPECT_EQ(parsed["inner"]["name"], "a\tb\nc\xef\xbf\xbd\xef\xbf\xbd d\xc3\xa9") << line;
  EXPECT_EQ(parsed["inner"]["target"], 3) << line;
}

// One command line; errorPart is a piece of the message expected when it is refused.
struct ArgsRow {
  std::vector<std::string> args;
  bool ok;
  const char* errorPart;
};

// Mistakes are found while parsing, before anything could be sent: a child open with no Controller
// open before it is refused here. 4294967296 is one more than 32 bits can hold.
TEST(XelbhostCommandLine, Table) {
  const ArgsRow rows[] = {
      {{"init", "controller", "open", "1", "open", "Serial SIM 1", "2", "send", "2", "68656c6c6f", "monitor"}, true, ""},
      {{"--port", "40000", "--json", "--wait", "50", "init"}, true, ""},
      {{"controller", "open", "0x10", "--no-stream", "query", "switch", "close", "0x10"}, true, ""},
      {{"open", "X", "2"}, false, "needs a 'controller open HANDLE'"},
      {{"controller", "open", "-1"}, false, "bad handle"},
      {{"controller", "open", "4294967296"}, false, "bad handle"},
      {{"send", "2", "6g"}, false, "bad hex string"},
      {{"daq"}, false, "missing HEX"},
      {{"--port", "0", "init"}, false, "--port"},
      {{"frobnicate"}, false, "unknown command"},
      {{}, false, "no command"},
  };
  for (const ArgsRow& row : rows) {
    Options options;
    std::string error;
    EXPECT_EQ(parseCommandLine(row.args, &options, &error), row.ok) << error;
    EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
  }
  // The table checks only acceptance, so this looks at the parsed result. --no-stream changes the
  // open before it instead of adding an action, which leaves two actions; 0x10 is handle 16 and
  // 250 is the monitor's time in milliseconds.
  Options options;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"controller", "open", "0x10", "--no-stream", "monitor", "250"}, &options, &error));
  ASSERT_EQ(options.actions.size(), 2u);
  EXPECT_EQ(options.actions[0].handle, 0x10u);
  EXPECT_FALSE(options.actions[0].stream);
  EXPECT_EQ(options.actions[1].durationMs, 250);
}

// HANDLE is read as strtoull reads a number in base 0: decimal, 0x hex,
// a leading 0 octal; the whole word, at most 32 bits, no leading sign.
TEST(XelbhostCommandLine, HandleNumbers) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t handle;
  };
  const Row rows[] = {
      // Decimal, 0x hex, a leading 0 octal; up to 32 bits.
      {"16", true, 16}, {"0x10", true, 16}, {"0X1f", true, 31}, {"010", true, 8},
      {"0", true, 0}, {"00", true, 0}, {"4294967295", true, 0xFFFFFFFFu},
      {"0xffffffff", true, 0xFFFFFFFFu},
      {"4294967296", false, 0}, {"0x100000000", false, 0},
      {"99999999999999999999999", false, 0},
      // Digits the base does not have, or nothing after the prefix.
      {"08", false, 0}, {"0x", false, 0}, {"0xg", false, 0}, {"", false, 0},
      // Anything after the number; a sign as the first character.
      {"5 ", false, 0}, {"12abc", false, 0}, {"+5", false, 0}, {"-0", false, 0},
      // Blanks before it are passed over, and a sign after them taken: of
      // the negative numbers only zero fits.
      {" 5", true, 5}, {"\t0x10", true, 16}, {" +5", true, 5}, {" -0", true, 0},
      {" -1", false, 0}, {" ", false, 0},
  };
  for (const Row& row : rows) {
    Options options;
    std::string error;
    // The text is passed as a single argument, so its blanks reach the number parser instead of
    // separating words.
    EXPECT_EQ(parseCommandLine({"controller", "open", row.text}, &options, &error), row.ok)
        << '"' << row.text << "\" " << error;
    if (row.ok) {
      // Must stop the test when it fails, since the next line reads the first action.
      ASSERT_EQ(options.actions.size(), 1u) << '"' << row.text << '"';
      EXPECT_EQ(options.actions[0].handle, row.handle) << '"' << row.text << '"';
    } else {
      // Requires the handle's own message, so a row refused for some other reason does not pass.
      EXPECT_NE(error.find("bad handle"), std::string::npos) << error;
    }
  }
}

}  // namespace
