/*
 * Renders a packet as one line of text or one JSON object. Both forms come from the same walk:
 * describe checks the header, picks a branch by type, class and command, and adds each field to a
 * Fields record that builds text and JSON side by side. For a tunnel packet the HandleBook helps
 * decide whether the content is a child's data or an inner packet, which goes through describe
 * once more. Damaged packets are still decoded as far as their bytes reach, so every read is
 * preceded by a length check.
 */
#include "tools/xelbhost/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "hostlink/packet.h"

namespace {

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xFFu);
  return b;
}

std::string hexBytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  // Quotes and backslashes become dots too, since the result is placed between quotes in the text
  // line. Each byte gives exactly one character.
  for (size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') ? char(p[i]) : '.';
  return s;
}

// One decoded packet: the human-readable line, and the same fields as the
// members of a JSON object in the order they were added.
struct Fields {
  std::string text;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();

  // An empty textValue puts the field in the JSON only, for values the text already shows in
  // another form or does not need.
  void add(const std::string& key, nlohmann::ordered_json value, const std::string& textValue) {
    json[key] = std::move(value);
    if (!textValue.empty()) {
      if (!text.empty()) text += " ";
      text += textValue;
    }
  }
};

const char* className(uint8_t type) {
  switch (type & wire::kClassMask) {
    case wire::kClassDaq: return "DAQ";
    case wire::kClassTunnel: return "TUNNEL";
    case wire::kClassReply: return "REPLY";
    case wire::kClassInitReply: return "INITREPLY";
    default: return "OTHER";
  }
}

// Declared ahead because describeTunnel and describe call each other. inner is true for a packet
// found inside a tunnel packet.
void describe(const uint8_t* p, size_t have, const HandleBook& book, bool inner, Fields* f);

// Header fields and the two checks every packet gets.
bool describeHeader(const uint8_t* p, size_t have, Fields* f) {
  // Past this check the header bytes may be read. The false returned here and the false for a
  // wrong length look the same to the caller, which compares have again to tell them apart.
  if (have < static_cast<size_t>(wire::kHeaderLength)) {
    f->add("error", "truncated header", "TRUNCATED(" + std::to_string(have) + " bytes)");
    f->add("bytes", hexBytes(p, have), hexBytes(p, have));
    return false;
  }
  const uint8_t declared = p[wire::kLength];
  f->add("class", className(p[0]), className(p[0]));
  f->add("type", hex2(p[0]), "type=" + hex2(p[0]));
  f->add("length", declared, "len=" + std::to_string(declared));
  f->add("seq", p[wire::kSequence], "seq=" + std::to_string(p[wire::kSequence]));
  // Too few and too many bytes both count as a mismatch: declared 12 with 10 or with 14 present.
  // The length_ok member appears in the JSON only when the check fails.
  const bool lengthOk = declared >= wire::kHeaderLength && declared == have;
  if (!lengthOk) {
    f->add("length_ok", false,
           "LENGTH MISMATCH(declared " + std::to_string(declared) + ", have " + std::to_string(have) + ")");
  }
  if (declared > have) {
    // The checksum covers bytes that never arrived: it cannot be checked.
    f->add("checksum_ok", nullptr, "sum=unchecked");
    return lengthOk;
  }
  const uint8_t expected = packetChecksum(p);
  const bool sumOk = expected == p[wire::kChecksum];
  f->add("checksum_ok", sumOk,
         sumOk ? "sum=ok" : "sum=BAD(expected " + hex2(expected) + ", got " + hex2(p[wire::kChecksum]) + ")");
  return lengthOk;
}

void describeCommand(uint8_t command, Fields* f) {
  const char* name = commandName(command);
  // The text shows the code in hex with the name in brackets if there is one; the JSON holds the
  // code as a number and gets command_name only for a known command.
  f->add("command", command, std::string("cmd=") + hex2(command) + (*name ? std::string("(") + name + ")" : ""));
  if (*name) f->add("command_name", name, "");
}

void describeReply(const uint8_t* p, size_t n, Fields* f) {
  const bool refusal = p[0] == wire::kTypeRefusal;
  f->add("reply", refusal ? "refusal" : "acknowledge", refusal ? "REFUSAL" : "ACK");
  // A reply too short for its fields still shows whether it was an acknowledgement or a refusal.
  if (n < static_cast<size_t>(wire::kReplyLength)) return;
  describeCommand(p[wire::kReplyCommand], f);
  f->add("request_seq", p[wire::kReplyRequestSequence],
         "req_seq=" + std::to_string(p[wire::kReplyRequestSequence]));
  const uint8_t status = p[wire::kReplyStatus];
  if (refusal) {
    f->add("code", status, "code=" + std::to_string(status) + " (" + refusalMeaning(status) + ")");
    f->add("meaning", refusalMeaning(status), "");
  } else {
    f->add("status", status, "status=" + std::to_string(status));
  }
}

void describeTunnel(const uint8_t* p, size_t n, const HandleBook& book, Fields* f) {
  if (n < static_cast<size_t>(wire::kTunnelHeaderLength)) {
    f->add("error", "tunnel packet without a complete handle", "NO HANDLE");
    return;
  }
  // The handle is little-endian: bytes 02 01 00 00 give 258. The top byte is widened to uint32_t
  // before the shift, because a value of 0x80 or more shifted by 24 does not fit a signed int.
  const uint32_t handle = p[4] | (p[5] << 8) | (p[6] << 16) | (uint32_t(p[7]) << 24);
  f->add("handle", handle, "handle=" + std::to_string(handle));
  const uint8_t* in = p + wire::kTunnelHeaderLength;
  const size_t innerLength = n - wire::kTunnelHeaderLength;
  const bool isChild = book.children.count(handle) != 0;
  const bool looksLikePacket = innerLength >= static_cast<size_t>(wire::kHeaderLength) && in[1] == innerLength;
  // A known child's bytes are shown as data even if they resemble a packet. For other handles the
  // content is decoded if its second byte equals its length, and for the Controller's handle
  // regardless of that. With an unknown handle, 68 65 6c 6c 6f is data: the second byte is 101,
  // the length 5.
  if (!isChild && (looksLikePacket || (book.haveController && handle == book.controller))) {
    Fields innerFields;
    // Passing true for inner stops a second unwrapping: a tunnel-class packet in here takes a
    // later branch of describe, so the recursion ends after one level.
    describe(in, innerLength, book, true, &innerFields);
    f->add("inner", std::move(innerFields.json), "[" + innerFields.text + "]");
  } else {
    f->add("data", hexBytes(in, innerLength),
           "data(" + std::to_string(innerLength) + ")=" + hexBytes(in, innerLength) + " \"" + printable(in, innerLength) + "\"");
  }
}

void describe(const uint8_t* p, size_t have, const HandleBook& book, bool inner, Fields* f) {
  // Only a truncated header ends the decoding. A wrong length is reported, and the fields that are
  // present are still shown.
  if (!describeHeader(p, have, f) && have < static_cast<size_t>(wire::kHeaderLength)) return;
  // The part to decode: the declared length, raised to a full header and capped at what is there.
  // Declared 40 with 20 present gives 20, and declared 20 with 40 present also gives 20, leaving
  // the surplus out of the fields.
  const size_t n = std::min<size_t>(have, std::max<size_t>(p[wire::kLength], wire::kHeaderLength));
  const uint8_t cls = p[0] & wire::kClassMask;
  // Compares the whole type byte, not the class. Another type of the REPLY class is treated
  // further down as an ordinary command packet.
  if (p[0] == wire::kTypeAck || p[0] == wire::kTypeRefusal) {
    describeReply(p, n, f);
  } else if (cls == wire::kClassInitReply) {
    if (n >= static_cast<size_t>(wire::kInitReplyLength)) {
      describeCommand(p[wire::kCommand], f);
      f->add("request_seq", p[wire::kInitReplyRequestSequence],
             "req_seq=" + std::to_string(p[wire::kInitReplyRequestSequence]));
      const bool ok = std::memcmp(p + wire::kInitReplyPattern, wire::initReplyPattern, wire::kInitPatternLength) == 0;
      f->add("pattern_ok", ok, ok ? "pattern=ok" : "pattern=BAD");
    }
  } else if (cls == wire::kClassTunnel && !inner) {
    describeTunnel(p, n, book, f);
  } else if (n > static_cast<size_t>(wire::kCommand)) {
    describeCommand(p[wire::kCommand], f);
    const uint8_t command = p[wire::kCommand];
    if (command == wire::kCommandInit && n >= static_cast<size_t>(wire::kInitRequestLength)) {
      const bool ok = std::memcmp(p + wire::kInitRequestPattern, wire::initSyncPattern, wire::kInitPatternLength) == 0;
      f->add("pattern_ok", ok, ok ? "pattern=ok" : "pattern=BAD");
    } else if (inner && n > static_cast<size_t>(wire::kInnerHandle + 3) &&
               (command == wire::kCommandOpen || command == wire::kCommandClose ||
                command == wire::kCommandOpenController)) {
      // The condition above tests the offset of the fourth handle byte, so these reads stay inside
      // the packet. A shorter inner packet falls through to the plain payload output.
      const uint8_t* h = p + wire::kInnerHandle;
      const uint32_t handle = h[0] | (h[1] << 8) | (h[2] << 16) | (uint32_t(h[3]) << 24);
      f->add("target", handle, "target=" + std::to_string(handle));
      if (command == wire::kCommandOpen && n > static_cast<size_t>(wire::kInnerName)) {
        // The length byte comes from the packet and may claim more than is there: 20 claimed with
        // 5 bytes left gives 5.
        const size_t len = std::min<size_t>(p[wire::kInnerNameLength], n - wire::kInnerName);
        std::string name(reinterpret_cast<const char*>(p + wire::kInnerName), len);
        // Cuts the name at its first NUL. Without one, find gives npos and substr keeps the whole
        // name.
        name = name.substr(0, name.find('\0'));
        f->add("name", name, "name=\"" + printable(reinterpret_cast<const uint8_t*>(name.data()), name.size()) + "\"");
      }
    } else if (n > static_cast<size_t>(wire::kCommand + 1)) {
      const uint8_t* d = p + wire::kCommand + 1;
      const size_t dn = n - wire::kCommand - 1;
      f->add("payload", hexBytes(d, dn), "payload=" + hexBytes(d, dn));
    }
  }
}

}  // namespace

// An unknown command gives an empty string, never a null pointer; describeCommand tests the first
// character to see whether there is a name.
const char* commandName(uint8_t command) {
  switch (command) {
    case wire::kCommandInit: return "INIT";
    case wire::kCommandOpen: return "open";
    case wire::kCommandClose: return "close";
    case wire::kCommandOpenController: return "open Controller";
    case wire::kCommandSessionQuery: return "session query";
    case wire::kCommandSessionSwitch: return "session switch";
    default: return "";
  }
}

const char* refusalMeaning(uint8_t code) {
  switch (code) {
    case wire::kRefuseStreamClosed: return "DAQX stream not open";
    case wire::kRefuseUnknownCommand: return "unknown command";
    case wire::kRefuseTableFull: return "device table full, or DAQ session failed";
    case wire::kRefuseNoDevice: return "handle in use, no such device, or the device could not be opened";
    case wire::kRefuseSwitchStream: return "DAQX stream did not open for the session switch";
    case wire::kRefuseControllerStream: return "DAQX stream did not open for the Controller";
    default: return "unknown code";
  }
}

std::string describeText(const Bytes& packet, Direction direction, const HandleBook& book) {
  Fields f;
  describe(packet.data(), packet.size(), book, false, &f);
  return std::string(direction == Direction::kSent ? "-> " : "<- ") + f.text;
}

std::string describeJson(const Bytes& packet, Direction direction, const HandleBook& book) {
  Fields f;
  f.add("dir", direction == Direction::kSent ? "out" : "in", "");
  describe(packet.data(), packet.size(), book, false, &f);
  // Holds the complete packet, including bytes beyond the declared length that the decoded fields
  // leave out.
  f.add("raw", hexBytes(packet.data(), packet.size()), "");
  // A name holds the device's bytes as they came: any that are not UTF-8
  // become U+FFFD, so the line is always JSON.
  return f.json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
