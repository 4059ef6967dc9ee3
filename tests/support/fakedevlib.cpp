/*
 * Plays the device library for tests through a table of functions that work on one global
 * FakeDevlib. A test starts it with fakeDevlibStart, sets devices, failures or a hook in that
 * object, and runs the code under test, whose library calls then arrive here. Each call leaves a
 * line in the log, and streams and writes are also kept as records. The test checks these with the
 * query functions at the end and can push bytes back through a recorded stream's callback.
 */
#include "support/fakedevlib.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/devmgr.h"

namespace {

FakeDevlib fake;
// Only the log is covered. The device, list, stream and write records are changed without this
// lock.
std::mutex callLock;  // guards fake.calls: a test may log from another thread

constexpr uint32_t kOptionChild = 3;
constexpr uint32_t kOptionDaqx = 4;

// A step keeps failing for as long as its name is in the set; a failure is not used up by one
// call.
bool failing(const char* step) { return fake.failures.count(step) != 0; }

// Logs line, then runs the test's hook outside the lock (it may block).
void called(const std::string& line) {
  // The log function takes callLock and releases it before the hook runs, so a hook may itself
  // query or add to the log.
  fakeDevlibLog(line);
  if (fake.onCall) fake.onCall(line);
}

XelbHandle fakeInit() {
  called("init");
  return kFakeLibraryHandle;
}

void fakeShutdown(XelbHandle) { called("shutdown"); }

void fakeGetVersion(XelbHandle, uint16_t* major, uint16_t* minor) {
  called("version");
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
}

void fakeConfigure(XelbHandle, uint32_t value) { called("configure " + std::to_string(value)); }

void fakeScan(XelbHandle library, int32_t type, int32_t mode, uint32_t, uint32_t* stamp) {
  if (stamp != nullptr) *stamp = 7;
  // A wrong handle changes the logged line, so a test looking for the exact text "scan 3 0" would
  // not find it.
  called("scan " + std::to_string(type) + " " + std::to_string(mode) +
         (library == kFakeLibraryHandle ? "" : " wrong-library"));
}

// Returns 0 with a count of 0 on failure. Otherwise the handle is mapped to its type, which is how
// fakeGetEntry and fakeCloseList know what the list is about.
XelbHandle fakeOpenList(XelbHandle, int32_t type, uint32_t* count, uint32_t) {
  *count = 0;
  XelbHandle list = 0;
  if (!failing(kFailOpenList)) {
    for (const FakeDevice& device : fake.devices) {
      if (device.type == type) ++*count;
    }
    list = fake.nextHandle++;
    fake.lists[list] = type;
  }
  called("openList " + std::to_string(type));
  return list;
}

int32_t fakeGetEntry(XelbHandle list, uint32_t index, char* name, uint32_t size, uint32_t* value) {
  if (value != nullptr) *value = 0;
  int32_t status = 1;
  auto open = fake.lists.find(list);
  if (!failing(kFailListEntry) && open != fake.lists.end() && name != nullptr) {
    uint32_t seen = 0;
    for (const FakeDevice& device : fake.devices) {
      // seen advances only on devices of the list's type, because the type test comes first. With
      // the default devices, index 1 of a type 3 list is HIDdev#B. Devices are looked up now and
      // not when the list was opened, so a detach in between makes the entry fail.
      if (device.type != open->second || seen++ != index) continue;
      // Strictly less leaves room for the terminating zero: the 8 characters of HIDdev#A need a
      // size of at least 9. A name that does not fit fails instead of being cut.
      if (device.name.size() < size) {
        std::snprintf(name, size, "%s", device.name.c_str());
        status = 0;
      }
      break;
    }
  }
  called("entry " + std::to_string(index));
  return status;
}

// Logs the type and not the handle, so the expected line does not depend on how many handles were
// given out. Closing a list twice logs "closeList unknown" the second time.
void fakeCloseList(XelbHandle list) {
  auto open = fake.lists.find(list);
  std::string line = "closeList ";
  if (open != fake.lists.end()) {
    line += std::to_string(open->second);
    fake.lists.erase(open);
  } else {
    line += "unknown";
  }
  called(line);
}

int32_t fakeTypeFromName(const char* name, int32_t* type) {
  fake.typeQueries.push_back(name);
  int32_t found = 0;
  for (const FakeDevice& device : fake.devices) {
    if (device.name == name) found = device.type;
  }
  auto alias = fake.aliases.find(name);
  // An attached device's own name wins over an alias. A name found in neither gives 0.
  if (found == 0 && alias != fake.aliases.end()) found = alias->second;
  if (type != nullptr) *type = found;
  called(std::string("typeFromName ") + name);
  return found;
}

XelbHandle fakeOpenDevice(XelbHandle, const char* name, uint32_t) {
  XelbHandle device = 0;
  if (!failing(kFailOpenDevice)) {
    device = fake.deviceHandle;
    // Each successful open returns the same handle, so this counter, lowered by fakeCloseDevice,
    // is what shows a device left open.
    ++fake.openDevices;
  }
  called(std::string("openDevice ") + name);
  return device;
}

int32_t fakeExclusive(XelbHandle device, uint32_t timeoutMs) {
  called("exclusive " + std::to_string(device) + " " + std::to_string(timeoutMs));
  // Looked up after the log call, so a hook can still decide the outcome of this very call.
  return failing(kFailExclusive) ? 1 : 0;
}

void fakeCloseDevice(XelbHandle device) {
  --fake.openDevices;
  called("closeDevice " + std::to_string(device));
}

XelbHandle fakeOpenStream(XelbHandle library, const char* name, XelbReadCallback callback,
                          uint32_t option, uintptr_t context) {
  XelbHandle stream = 0;
  // A refused stream returns 0 and leaves no record, but the attempt is still logged.
  const bool refused = (option == kOptionChild && failing(kFailChildStream)) ||
                       (option == kOptionDaqx && failing(kFailDaqxStream));
  if (!refused) {
    stream = option == kOptionDaqx ? fake.daqxStreamHandle : fake.nextHandle++;
    fake.streams.push_back({stream, name, callback, option, context, library});
  }
  called(std::string("openStream ") + name + " " + std::to_string(option));
  return stream;
}

void fakeCloseStream(XelbHandle stream) {
  auto open = std::find_if(fake.streams.begin(), fake.streams.end(),
                           [stream](const FakeStream& s) { return s.handle == stream; });
  if (open != fake.streams.end()) fake.streams.erase(open);
  called("closeStream " + std::to_string(stream));
}

int32_t fakeWrite(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  // The bytes are copied here because the log line gives only their count.
  fake.writes.push_back({stream, std::vector<uint8_t>(bytes, bytes + count)});
  called("write " + std::to_string(stream) + " " + std::to_string(count));
  return fake.writeResult;
}

// Filled by position, so the order must follow the fields of DevlibTable. Shutdown and the close
// functions have the same signature, and swapping two of them would still compile.
const DevlibTable kFakeTable = {fakeInit,         fakeShutdown,   fakeGetVersion, fakeConfigure,
                                fakeScan,         fakeOpenList,   fakeGetEntry,   fakeCloseList,
                                fakeTypeFromName, fakeOpenDevice, fakeExclusive,  fakeCloseDevice,
                                fakeOpenStream,   fakeCloseStream, fakeWrite};

}  // namespace

// Removes the devices from the list only; open streams and handles stay as they are.
void FakeDevlib::detach(int32_t type) {
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [type](const FakeDevice& device) { return device.type == type; }),
                devices.end());
}

FakeDevlib& fakeDevlib() { return fake; }

void fakeDevlibReset() {
  std::lock_guard<std::mutex> guard(callLock);
  fake = FakeDevlib();
  fake.devices = {{kDeviceTypeCorvane, "Corvane#1"}, {kDeviceTypeDaqx, "DAQX#1"},
                  {3, "HIDdev#A"},                   {3, "HIDdev#B"},
                  {8, "SerialDev#A"},                {9, "SerialDev#B"},
                  {11, "Block#11"}};
  fake.aliases = {{"Drell", 3}, {"Pod", 4}, {"Serial", 8}, {"Odd", 6}};
}

void fakeDevlibInstall() { devlibInstallTable(&kFakeTable); }

void fakeDevlibStart() {
  fakeDevlibReset();
  fakeDevlibInstall();
  mgrLibraryHandle.store(devlibInit());
  // Taken only now because the reset and the log function lock the same mutex, which is not
  // recursive. The clear drops what start-up logged, so a test's log begins empty.
  std::lock_guard<std::mutex> guard(callLock);
  fake.calls.clear();
}

void fakeDevlibLog(const std::string& line) {
  std::lock_guard<std::mutex> guard(callLock);
  fake.calls.push_back(line);
}

// Finds the first line equal to the whole text, or -1. Comparing two indexes shows which call came
// first.
int fakeCallIndex(const std::string& text) {
  std::lock_guard<std::mutex> guard(callLock);
  auto found = std::find(fake.calls.begin(), fake.calls.end(), text);
  return found == fake.calls.end() ? -1 : static_cast<int>(found - fake.calls.begin());
}

int fakeCallCount(const std::string& text) {
  std::lock_guard<std::mutex> guard(callLock);
  return static_cast<int>(std::count(fake.calls.begin(), fake.calls.end(), text));
}

// The pointer leads into fake.streams, so it must not be kept once that stream is closed or the
// fake is reset.
const FakeStream* fakeStreamByContext(uintptr_t context) {
  for (const FakeStream& stream : fake.streams) {
    if (stream.option == kOptionChild && stream.context == context) return &stream;
  }
  return nullptr;
}

const FakeStream* fakeDaqxStream() {
  for (const FakeStream& stream : fake.streams) {
    if (stream.option == kOptionDaqx) return &stream;
  }
  return nullptr;
}

std::vector<std::vector<uint8_t>> fakeWritesTo(XelbHandle stream) {
  std::vector<std::vector<uint8_t>> out;
  for (const FakeWrite& write : fake.writes) {
    if (write.stream == stream) out.push_back(write.bytes);
  }
  return out;
}

// Runs the callback on the calling thread and returns its answer.
int32_t fakeStreamDeliver(const FakeStream& stream, const std::vector<uint8_t>& bytes) {
  return stream.callback(bytes.data(), static_cast<uint32_t>(bytes.size()), stream.context);
}
