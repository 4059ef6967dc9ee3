// In-process test bench for the host link protocol: a scripted fake of the
// device library (installed with devlibInstallTable) that records every call
// and can fail at any step, a capture of every packet handed to hostSend, and
// host bytes fed straight into the host byte queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/devlib.h"

using Bytes = std::vector<uint8_t>;

// ---- Fake device library ---------------------------------------------------

struct FakeDevice {
  int32_t type;
  std::string name;
};

struct FakeStream {
  XelbHandle handle;
  std::string name;
  XelbReadCallback callback;
  uint32_t option;
  uintptr_t context;
  XelbHandle library;
};

struct FakeWrite {
  XelbHandle stream;
  Bytes bytes;
};

// Failure switches (names in FakeLibrary::failures).
constexpr char kFailOpenList[] = "openDeviceList";
constexpr char kFailListEntry[] = "getListEntry";
constexpr char kFailOpenDevice[] = "openDevice";
constexpr char kFailExclusive[] = "exclusive";
constexpr char kFailChildStream[] = "openChildStream";  // option 3
constexpr char kFailDaqxStream[] = "openDaqxStream";    // option 4

constexpr XelbHandle kFakeLibraryHandle = 0x4C1B;

// Worker-thread state of the fake; the tests read it between steps.
struct FakeLibrary {
  std::vector<FakeDevice> devices;         // attached, in list order per type
  std::map<std::string, int32_t> aliases;  // names the host may use, with their type
  std::set<std::string> failures;
  std::vector<std::string> calls;          // one line per call, in order
  std::vector<std::string> typeQueries;    // names given to typeFromName
  std::vector<FakeStream> streams;         // open streams
  std::vector<FakeWrite> writes;
  std::map<XelbHandle, int32_t> lists;     // open lists and their type
  int32_t writeResult = 0;
  XelbHandle nextHandle = 0x100;
};

// The one fake; fakeLibraryReset restores the default attached devices:
// "Corvane#1" (5), "DAQX#1" (10), "HIDdev#A" (3), "HIDdev#B" (3),
// "SerialDev#A" (8), "SerialDev#B" (9), "Block#11" (11); aliases "Drell" (3),
// "Pod" (4, none attached), "Serial" (8), "Odd" (6).
FakeLibrary& fakeLibrary();
void fakeLibraryReset();
const DevlibTable& fakeLibraryTable();
// Open stream of the given option whose context is context; null if none.
const FakeStream* fakeStreamByContext(uintptr_t context);
const FakeStream* fakeDaqxStream();
// Bytes written to stream, in order, one entry per write.
std::vector<Bytes> fakeWritesTo(XelbHandle stream);
// Whether a call line equal to text was recorded, and where (-1 if not).
int fakeCallIndex(const std::string& text);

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
