// Builds the packets a host sends: INIT, data-acquisition commands, tunnel
// packets and the Controller's commands. Every packet gets its checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// type, length = 4 + payload, seq, checksum, payload. Payload at most 249 bytes.
Bytes makePacket(uint8_t type, uint8_t seq, const Bytes& payload);
Bytes makeInit(uint8_t seq);
// A class-0x40 command packet around payload (payload[0] is the command code).
Bytes makeDaq(uint8_t seq, const Bytes& payload);
// The tunnel wrapper: handle (least significant byte first), then inner.
Bytes makeTunnel(uint8_t seq, uint32_t handle, const Bytes& inner);
// Inner Controller commands.
Bytes makeOpenController(uint8_t seq, uint32_t handle);            // 0x70 "Controller"
Bytes makeOpenControllerOnly(uint8_t seq, uint32_t handle, bool stream);  // 0x72
Bytes makeOpenChild(uint8_t seq, uint32_t handle, const std::string& name);  // 0x70
Bytes makeClose(uint8_t seq, uint32_t handle);                     // 0x71
Bytes makeSimpleCommand(uint8_t seq, uint8_t command);             // 0x73, 0x74

// Hex text ("68656c6c6f", "68 65 6c", "0x68,0x65") to bytes; false on a bad
// digit or an odd count of digits.
bool parseHex(const std::string& text, Bytes* out, std::string* error);
