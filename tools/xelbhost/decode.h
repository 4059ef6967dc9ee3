// Decodes host link packets into one line of text or one JSON object, and
// checks what it decodes: a wrong checksum or a length that does not add up
// is shown as such, never trusted.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tools/xelbhost/packets.h"

// What the host knows of its tunnels, to tell a child's data from an inner
// packet.
struct HandleBook {
  bool haveController = false;
  uint32_t controller = 0;
  std::set<uint32_t> children;
};

enum class Direction { kSent, kReceived };

const char* commandName(uint8_t command);   // "INIT", "open", ...; "" when unknown
const char* refusalMeaning(uint8_t code);   // "DAQX stream not open", ...; "unknown code"

std::string describeText(const Bytes& packet, Direction direction, const HandleBook& book);
std::string describeJson(const Bytes& packet, Direction direction, const HandleBook& book);
