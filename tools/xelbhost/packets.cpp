/*
 * Builds host link packets as byte vectors and turns hex text into bytes. Each builder lays out a
 * payload and ends in makePacket, which adds the header and the checksum. The Controller builders
 * return an inner packet that the caller still has to wrap with makeTunnel, so such a request
 * carries two headers and two checksums. Nothing is kept between calls; the caller picks the
 * sequence numbers.
 */
#include "tools/xelbhost/packets.h"

#include <cctype>

#include "hostlink/packet.h"

Bytes makePacket(uint8_t type, uint8_t seq, const Bytes& payload) {
  Bytes p;
  p.reserve(payload.size() + wire::kHeaderLength);
  p.push_back(type);
  // The length counts the header too: a 3-byte payload gives 7. It has one byte to fit in, so the
  // payload must keep to the limit stated in packets.h.
  p.push_back(static_cast<uint8_t>(payload.size() + wire::kHeaderLength));
  p.push_back(seq);
  p.push_back(0);
  p.insert(p.end(), payload.begin(), payload.end());
  // Computed last, over the finished packet, while the checksum byte still holds the 0 pushed
  // above.
  p[wire::kChecksum] = packetChecksum(p.data());
  return p;
}

Bytes makeInit(uint8_t seq) {
  Bytes payload{wire::kCommandInit};
  payload.insert(payload.end(), std::begin(wire::initSyncPattern), std::end(wire::initSyncPattern));
  return makePacket(wire::kClassDaq, seq, payload);
}

Bytes makeDaq(uint8_t seq, const Bytes& payload) { return makePacket(wire::kClassDaq, seq, payload); }

Bytes makeTunnel(uint8_t seq, uint32_t handle, const Bytes& inner) {
  Bytes payload{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24)};
  payload.insert(payload.end(), inner.begin(), inner.end());
  return makePacket(wire::kTypeTunnel, seq, payload);
}

namespace {

// Command code, then the handle with its least significant byte first: 0x71 and handle 0x0102 give
// 71 02 01 00 00.
Bytes commandWithHandle(uint8_t command, uint32_t handle) {
  return Bytes{command, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
               static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24)};
}

// Puts the name length, the name and its NUL after the handle. "Controller" has 10 letters, so its
// length byte is 11.
Bytes openWithName(uint8_t seq, uint32_t handle, const std::string& name) {
  Bytes payload = commandWithHandle(wire::kCommandOpen, handle);
  payload.push_back(static_cast<uint8_t>(name.size() + 1));  // the NUL counts
  payload.insert(payload.end(), name.begin(), name.end());
  payload.push_back(0);
  return makePacket(wire::kTypeTunnel, seq, payload);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes makeOpenController(uint8_t seq, uint32_t handle) {
  return openWithName(seq, handle, wire::kControllerName);
}

Bytes makeOpenControllerOnly(uint8_t seq, uint32_t handle, bool stream) {
  Bytes payload = commandWithHandle(wire::kCommandOpenController, handle);
  payload.push_back(stream ? 1 : 0);
  return makePacket(wire::kTypeTunnel, seq, payload);
}

Bytes makeOpenChild(uint8_t seq, uint32_t handle, const std::string& name) {
  return openWithName(seq, handle, name);
}

Bytes makeClose(uint8_t seq, uint32_t handle) {
  return makePacket(wire::kTypeTunnel, seq, commandWithHandle(wire::kCommandClose, handle));
}

Bytes makeSimpleCommand(uint8_t seq, uint8_t command) {
  return makePacket(wire::kTypeTunnel, seq, Bytes{command});
}

// Pairs digits into bytes: high holds the first digit of a pair, or -1 between bytes. Bytes gather
// in result and reach *out on success alone, appended to what it already holds. Empty text
// succeeds and adds nothing.
bool parseHex(const std::string& text, Bytes* out, std::string* error) {
  Bytes result;
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == ':' || c == '\t') {
      // A separator may stand between bytes but not inside one: "6 8" fails.
      if (high >= 0) {
        *error = "odd number of hex digits before position " + std::to_string(i);
        return false;
      }
      continue;
    }
    // The prefix is skipped between bytes only; after a lone first digit the 0 is taken as the
    // second digit and the x is then refused.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && high < 0) {
      ++i;
      continue;
    }
    const int v = hexValue(c);
    if (v < 0) {
      *error = std::string("not a hex digit: '") + c + "' at position " + std::to_string(i);
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      result.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hex digits";
    return false;
  }
  out->insert(out->end(), result.begin(), result.end());
  return true;
}
