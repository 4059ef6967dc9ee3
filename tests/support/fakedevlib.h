// The in-process device library of the tests, installed with
// devlibInstallTable: devices attached by type and name, failure switches
// per step, an ordered log of every call with its arguments, the streams it
// opened (whose read callbacks a test can fire) and a hook that runs inside
// every call, so a test can hold one while it watches the system.
//
// The fake's state is plain data: set it up before the system calls in, read
// it once the system has stopped calling. Only the call log (fakeDevlibLog,
// fakeCallIndex, fakeCallCount) may be used while another thread calls in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/devlib.h"

struct FakeDevice {
  int32_t type;
  std::string name;
};

struct FakeStream {
  XelbHandle handle;
  std::string name;
  XelbReadCallback callback;
  uint32_t option;  // 3 for a child's stream, 4 for the DAQX stream
  uintptr_t context;
  XelbHandle library;
};

struct FakeWrite {
  XelbHandle stream;
  std::vector<uint8_t> bytes;
};

// Failure switches (names in FakeDevlib::failures): the step returns its
// failure (a 0 handle, a non-0 status) instead of succeeding.
constexpr char kFailOpenList[] = "openDeviceList";
constexpr char kFailListEntry[] = "getListEntry";
constexpr char kFailOpenDevice[] = "openDevice";
constexpr char kFailExclusive[] = "exclusive";
constexpr char kFailChildStream[] = "openChildStream";  // option 3
constexpr char kFailDaqxStream[] = "openDaqxStream";    // option 4

constexpr XelbHandle kFakeLibraryHandle = 0x4C1B;

struct FakeDevlib {
  // ---- Script ----
  std::vector<FakeDevice> devices;         // attached, in list order per type
  std::map<std::string, int32_t> aliases;  // names typeFromName knows beyond the devices
  std::set<std::string> failures;
  int32_t writeResult = 0;                 // what every write returns (0 = written)
  XelbHandle deviceHandle = 55;            // what openDevice gives
  XelbHandle daqxStreamHandle = 77;        // what a DAQX stream (option 4) opens as
  // Runs after each call is logged, on the calling thread, with the log
  // line; it may block to hold the call.
  std::function<void(const std::string& call)> onCall;

  // ---- Record ----
  // One line per call, in order: "init", "shutdown", "version",
  // "configure 1", "scan 5 1" (type, mode; " wrong-library" appended when
  // the handle is not the library's), "openList 5", "entry 0",
  // "closeList 5" (the list's type), "typeFromName Serial",
  // "openDevice Corvane#1", "exclusive 55 12000" (device, ms),
  // "closeDevice 55", "openStream DAQX#1 4" (name, option), "closeStream 77",
  // "write 77 9" (stream, byte count); plus lines added with fakeDevlibLog.
  std::vector<std::string> calls;
  std::vector<std::string> typeQueries;  // names given to typeFromName
  std::vector<FakeStream> streams;       // open streams
  std::vector<FakeWrite> writes;
  std::map<XelbHandle, int32_t> lists;   // open lists and their type
  int openDevices = 0;                   // devices opened minus closed
  XelbHandle nextHandle = 0x100;         // next list or child stream handle

  // Removes every attached device of the type.
  void detach(int32_t type);
};

// The one fake.
FakeDevlib& fakeDevlib();
// Restores the default script and an empty record. Attached: "Corvane#1" (5),
// "DAQX#1" (10), "HIDdev#A" (3), "HIDdev#B" (3), "SerialDev#A" (8),
// "SerialDev#B" (9), "Block#11" (11); aliases "Drell" (3), "Pod" (4, none
// attached), "Serial" (8), "Odd" (6).
void fakeDevlibReset();
// Installs the fake as the device library (devlibInstallTable).
void fakeDevlibInstall();
// Reset, install, then devlibInit into mgrLibraryHandle; the log starts
// empty after it.
void fakeDevlibStart();

// Adds a line to the call log (any thread), so a test can order its own
// events among the library's calls.
void fakeDevlibLog(const std::string& line);
// Index of the first log line equal to text, or -1.
int fakeCallIndex(const std::string& text);
// How many log lines equal text.
int fakeCallCount(const std::string& text);

// Open child stream (option 3) whose context is context; null if none.
const FakeStream* fakeStreamByContext(uintptr_t context);
// The open DAQX stream (option 4); null if none.
const FakeStream* fakeDaqxStream();
// Bytes written to stream, in order, one entry per write.
std::vector<std::vector<uint8_t>> fakeWritesTo(XelbHandle stream);
// Fires stream's read callback with bytes, as the library's read thread
// would; returns what the callback returns.
int32_t fakeStreamDeliver(const FakeStream& stream, const std::vector<uint8_t>& bytes);
