/*
 * Replaces the device library with plain functions collected in a DevlibTable. They share the
 * global fakeDevlib: a test sets its result fields, the functions consult them when called, add
 * lines to its log and adjust its open counts. fakeDevlibStart has to run before a test scripts
 * anything, because it puts the whole object back to its defaults. No lock guards the object, so a
 * test that calls in from several threads must order those calls itself.
 */
#include "core/fakedevlib_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/devmgr.h"
#include "device/devlib.h"

FakeDevlib fakeDevlib;

namespace {

constexpr XelbHandle kLibrary = 1;
// Type 5 gets list handle 0x105 and type 10 gets 0x10A, so a handle alone tells which device list
// it stands for.
constexpr XelbHandle kListBase = 0x100;  // list handle = base + device type

std::string numbered(const char* what, uint32_t value) {
  return std::string(what) + " " + std::to_string(value);
}

XelbHandle fakeInit() { return kLibrary; }
void fakeShutdown(XelbHandle) {}
void fakeGetVersion(XelbHandle, uint16_t* major, uint16_t* minor) {
  *major = 1;
  *minor = 0;
}
void fakeConfigure(XelbHandle, uint32_t) {}

void fakeScan(XelbHandle library, int32_t type, int32_t scanMode, uint32_t, uint32_t* stamp) {
  // A handle other than the one fakeInit gave adds a suffix to the log line, so an exact
  // comparison with "scan 5 0" fails.
  fakeDevlib.calls.push_back("scan " + std::to_string(type) + " " + std::to_string(scanMode) +
                             (library == kLibrary ? "" : " wrong-library"));
  *stamp = 9;
}

XelbHandle fakeOpenList(XelbHandle, int32_t type, uint32_t* count, uint32_t) {
  fakeDevlib.calls.push_back(numbered("openList", static_cast<uint32_t>(type)));
  ++fakeDevlib.openLists;
  *count = 1;
  return kListBase + static_cast<XelbHandle>(type);
}

int32_t fakeGetListEntry(XelbHandle list, uint32_t index, char* name, uint32_t size, uint32_t*) {
  fakeDevlib.calls.push_back(numbered("entry", index));
  const char* found = nullptr;
  if (list == kListBase + 5 && fakeDevlib.corvanePresent) found = "Corvane#1";
  if (list == kListBase + 10 && fakeDevlib.daqxPresent) found = "DAQX#1";
  // The buffer must also hold the terminator: "Corvane#1" has 9 characters and needs a size of 10.
  // A smaller one is refused, not filled with a cut name.
  if (found == nullptr || index != 0 || size < std::strlen(found) + 1) return -1;
  std::snprintf(name, size, "%s", found);
  return 0;
}

void fakeCloseList(XelbHandle list) {
  fakeDevlib.calls.push_back(numbered("closeList", list - kListBase));
  --fakeDevlib.openLists;
}

int32_t fakeTypeFromName(const char*, int32_t* type) {
  *type = 0;
  return 0;
}

XelbHandle fakeOpenDevice(XelbHandle, const char* name, uint32_t) {
  fakeDevlib.calls.push_back(std::string("openDevice ") + name);
  // A scripted handle of 0 stands for a failed open, which must not count as something left to
  // close.
  if (fakeDevlib.deviceResult != 0) ++fakeDevlib.openDevices;
  return fakeDevlib.deviceResult;
}

int32_t fakeExclusive(XelbHandle device, uint32_t timeoutMs) {
  fakeDevlib.calls.push_back("exclusive " + std::to_string(device) + " " +
                             std::to_string(timeoutMs));
  return fakeDevlib.exclusiveResult;
}

void fakeCloseDevice(XelbHandle device) {
  fakeDevlib.calls.push_back(numbered("closeDevice", device));
  --fakeDevlib.openDevices;
}

XelbHandle fakeOpenStream(XelbHandle, const char* name, XelbReadCallback callback,
                          uint32_t option, uintptr_t context) {
  fakeDevlib.calls.push_back(std::string("openStream ") + name + " " + std::to_string(option));
  if (fakeDevlib.streamResult != 0) {
    // Callback and context are kept only when the open succeeds; a refused open leaves the earlier
    // pair in place.
    ++fakeDevlib.openDaqStreams;
    fakeDevlib.callback = callback;
    fakeDevlib.context = context;
  }
  return fakeDevlib.streamResult;
}

void fakeCloseStream(XelbHandle stream) {
  fakeDevlib.calls.push_back(numbered("closeStream", stream));
  // Only the scripted stream was counted on opening, so closing another handle, such as 201, is
  // logged but leaves the count alone.
  if (stream == fakeDevlib.streamResult) --fakeDevlib.openDaqStreams;
  if (fakeDevlib.onCloseStream) fakeDevlib.onCloseStream(stream);
}

int32_t fakeWrite(XelbHandle stream, const uint8_t*, uint32_t count) {
  fakeDevlib.calls.push_back("write " + std::to_string(stream) + " " + std::to_string(count));
  return fakeDevlib.writeResult;
}

}  // namespace

void fakeDevlibStart() {
  // The reset comes first, since it would otherwise wipe whatever the start itself logs.
  fakeDevlib = FakeDevlib{};
  // The entries are matched by position, so they must follow the member order of DevlibTable. The
  // table is static because its address is handed over and must outlive this call.
  static const DevlibTable table = {
      fakeInit,      fakeShutdown,     fakeGetVersion,  fakeConfigure,   fakeScan,
      fakeOpenList,  fakeGetListEntry, fakeCloseList,   fakeTypeFromName, fakeOpenDevice,
      fakeExclusive, fakeCloseDevice,  fakeOpenStream,  fakeCloseStream, fakeWrite,
  };
  devlibInstallTable(&table);
  mgrLibraryHandle.store(devlibInit());
}

int fakeDevlibCount(const std::string& call) {
  return static_cast<int>(std::count(fakeDevlib.calls.begin(), fakeDevlib.calls.end(), call));
}
