// In-process test bench for the host link protocol: the fake device library
// (support/fakedevlib.h), a capture of every packet handed to hostSend (each
// also logged among the library's calls as "hostSend <count>"), and host
// bytes fed straight into the host byte queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/gratelimit.h"
#include "support/fakedevlib.h"

using Bytes = std::vector<uint8_t>;

// What the limits of repeated output read as the time; only tests move it.
extern GRateLimit::Clock::time_point protocolClock;

// ---- Wire helpers computed independently of the system --------------------

uint8_t sumExceptChecksum(const Bytes& packet);  // bytes 0..2 and 4..end, mod 256
Bytes makePacket(uint8_t type, uint8_t sequence, const Bytes& payload);
Bytes makeTunnel(uint32_t handle, uint8_t sequence, const Bytes& inner);
// An inner command packet: type 0x60, the given sequence, code, fields.
Bytes makeCommand(uint8_t code, uint8_t sequence, const Bytes& fields);
Bytes handleBytes(uint32_t handle);
// Command 0x70 with name bytes (NUL added) and name length byte = size + 1
// unless nameLength >= 0.
Bytes makeOpenCommand(uint8_t sequence, uint32_t handle, const std::string& name,
                      int nameLength = -1);
Bytes makeInitRequest(uint8_t type, uint8_t sequence);
// The 15-byte tunnelled reply from the Controller, built field by field.
Bytes expectedControllerReply(uint32_t handle, uint8_t sequence, uint8_t type, uint8_t command,
                              uint8_t requestSequence, uint8_t status);
std::string dumpLine(const std::string& label, const Bytes& bytes);
// Type byte of the inner reply of a tunnelled reply (0 when too short).
uint8_t innerReplyType(const Bytes& reply);

// ---- Fixture ----------------------------------------------------------------

class ProtocolTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host side.
  void hostSends(const Bytes& packet);
  // One main-loop pass while a host session is open: protocolStep, then both
  // application sessions stepped.
  void pass();
  // Passes until the host byte queue is empty and the Controller is idle
  // (at most 200).
  void runUntilQuiet();
  std::vector<Bytes> sent();
  void clearSent();

  // Opens the Controller with 0x72 (stream flag) and checks its acknowledge.
  void openController(uint32_t handle, bool withStream);
  // Opens a child by name through the Controller; returns the reply sent.
  Bytes openChild(uint32_t handle, const std::string& name, int nameLength = -1);

  uint32_t controllerHandle = 0;
  uint8_t controllerSequence = 0;  // next reply sequence expected from the Controller
  uint8_t hostSequence = 0;        // next request sequence the host uses

 private:
  static void capture(const uint8_t* bytes, uint8_t count, void* context);
  std::mutex sentLock;
  std::vector<Bytes> sentPackets;
};
