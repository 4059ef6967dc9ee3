// The host link wire format: every packet class, offset, command, refusal
// code and the two INIT patterns, in one place. Shared by the system, the
// simulated device library and the host tool.
//
// Packet: [0] type (top three bits = class) [1] total length (4..253)
//         [2] sequence [3] checksum [4..] payload (byte 4 = command code).
// Constants only: any thread.
#pragma once

#include <cstdint>

namespace wire {

// Header offsets.
constexpr int kType = 0;
constexpr int kLength = 1;
constexpr int kSequence = 2;
constexpr int kChecksum = 3;
constexpr int kCommand = 4;        // first payload byte of a command packet
constexpr int kHeaderLength = 4;
constexpr int kMaxPacketLength = 253;

// Classes (type byte AND kClassMask).
constexpr uint8_t kClassMask = 0xE0;
constexpr uint8_t kClassDaq = 0x40;        // host -> system: DAQX commands and INIT
constexpr uint8_t kClassTunnel = 0x60;     // both ways: Controller and child tunnels
constexpr uint8_t kClassReply = 0x80;      // system -> host: acknowledge / refusal
constexpr uint8_t kClassInitReply = 0xA0;  // system -> host: INIT reply

// Types the system sends.
constexpr uint8_t kTypeAck = 0x98;
constexpr uint8_t kTypeRefusal = 0x9C;
constexpr uint8_t kTypeInitReply = 0xB8;
constexpr uint8_t kTypeTunnel = 0x60;

// 7-byte reply: [4] command answered [5] request sequence [6] status/refusal.
constexpr int kReplyLength = 7;
constexpr int kReplyCommand = 4;
constexpr int kReplyRequestSequence = 5;
constexpr int kReplyStatus = 6;

// INIT request (25 bytes, class 0x40): [4] = kCommandInit, [5..24] sync pattern.
// INIT reply (26 bytes, type 0xB8): [4] = kCommandInit, [5] request sequence,
// [6..25] reply pattern.
constexpr uint8_t kCommandInit = 0x1A;
constexpr int kInitRequestLength = 25;
constexpr int kInitReplyLength = 26;
constexpr int kInitPatternLength = 20;
constexpr int kInitRequestPattern = 5;   // offset of the sync pattern in the request
constexpr int kInitReplyPattern = 6;     // offset of the reply pattern in the reply
constexpr int kInitReplyRequestSequence = 5;

// Tunnel wrapper: [4..7] handle, least significant byte first; [8..] inner
// bytes (a whole packet for commands and replies, raw data for children).
constexpr int kTunnelHandle = 4;
constexpr int kTunnelHeaderLength = 8;
constexpr int kTunnelMaxData = kMaxPacketLength - kTunnelHeaderLength;  // 245

// Controller commands (inner byte 4) and their fields (inner offsets).
constexpr uint8_t kCommandOpen = 0x70;            // "Controller" or a child's name
constexpr uint8_t kCommandClose = 0x71;
constexpr uint8_t kCommandOpenController = 0x72;  // byte 9 != 0: also open DAQX
constexpr uint8_t kCommandSessionQuery = 0x73;
constexpr uint8_t kCommandSessionSwitch = 0x74;
constexpr int kInnerHandle = 5;       // 4 bytes, least significant first
constexpr int kInnerNameLength = 9;   // 0x70; for 0x72 the stream flag
constexpr int kInnerName = 10;
constexpr char kControllerName[] = "Controller";  // 11 bytes with its NUL
constexpr int kControllerNameLength = 11;

// Refusal codes (byte 6 of a 0x9C reply).
constexpr uint8_t kRefuseStreamClosed = 48;   // DAQ command while DAQX is closed
constexpr uint8_t kRefuseUnknownCommand = 49;
constexpr uint8_t kRefuseTableFull = 50;      // also: DAQ session failed (0x73/0x74)
constexpr uint8_t kRefuseNoDevice = 54;       // handle in use / not found / not opened
constexpr uint8_t kRefuseSwitchStream = 57;   // DAQX did not open during 0x74
constexpr uint8_t kRefuseControllerStream = 59;  // DAQX did not open on Controller open

// The two 20-byte INIT patterns shared by every host and the system.
inline constexpr uint8_t initSyncPattern[kInitPatternLength] = {
    'C', 'O', 'R', 'V', 'A', 'N', 'E', '-', 'H', 'O', 'S', 'T', '-', 'S', 'Y', 'N', 'C', '-', 'V', '1'};
inline constexpr uint8_t initReplyPattern[kInitPatternLength] = {
    'X', 'E', 'L', 'B', 'D', 'E', 'V', 'M', 'G', 'R', '-', 'R', 'E', 'A', 'D', 'Y', '-', 'V', '1', '!'};

}  // namespace wire

// 8-bit sum of bytes 0..2 and of the length - 4 payload bytes; the payload
// counts only while length - 4 (as a 16-bit unsigned number) is at most 249.
// Byte 3 is never summed.
inline uint8_t packetChecksum(const uint8_t* packet) {
  uint8_t sum = static_cast<uint8_t>(packet[0] + packet[1] + packet[2]);
  const uint16_t payload = static_cast<uint16_t>(packet[1] - 4);
  if (payload <= 249) {
    for (uint16_t i = 0; i < payload; ++i) sum = static_cast<uint8_t>(sum + packet[4 + i]);
  }
  return sum;
}
