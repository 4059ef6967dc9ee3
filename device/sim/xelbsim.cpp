// The simulated device library, libxelb.so, version 2.07: a handheld with its
// DAQX endpoint and child sensors, attached as XELBSIM_DEVICES says, with the
// failures XELBSIM_FAIL asks for (simconfig.h), or the devices and streams
// of a capture played back (XELBSIM_REPLAY, simreplay.h).
//
// The entry points keep every handle in one library record under gMutex.
// That lock is never held while a read callback runs or a stream's thread is
// waited for, so callbacks may call any entry point.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/sim/simchildren.h"
#include "device/sim/simconfig.h"
#include "device/sim/simreplay.h"
#include "device/sim/simstream.h"
#include "device/xelblib.h"
#include "framework/gthreadsafety.h"

#define XELB_EXPORT extern "C" __attribute__((visibility("default")))

namespace xelbsim {
namespace {

constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 8;
constexpr int32_t kFailed = -1;           // status of a failed call
constexpr uint32_t kMaxWrite = 255;       // longest stream write

struct DeviceList {
  std::vector<SimDevice> entries;  // attached devices of the type, in configuration order
};

struct Library {
  XelbHandle handle = 0;
  uint32_t users = 0;  // xelbInit calls not yet matched by xelbShutdown
  SimConfig config;
  uint32_t scanStamp = 0;
  std::map<XelbHandle, DeviceList> lists;
  std::map<XelbHandle, std::string> devices;  // open device -> its name
  std::map<XelbHandle, std::shared_ptr<Stream>> streams;
  std::unique_ptr<ReplayOpens> replay;  // XELBSIM_REPLAY: the recorded opens
};

GMutex gMutex;
std::unique_ptr<Library> gLibrary GUARDED_BY(gMutex);
// Handles are never reused while the process lives, so a handle of a closed
// object, or of an earlier start of the library, is simply unknown.
XelbHandle gNextHandle GUARDED_BY(gMutex) = 0x1000;
// Streams closed from their own callback: their threads end when that
// callback returns and are joined by the next start, stop or unload.
std::vector<std::shared_ptr<Stream>> gRetired GUARDED_BY(gMutex);

XelbHandle newHandle() REQUIRES(gMutex) {
  const XelbHandle handle = gNextHandle++;
  if (gNextHandle == 0) gNextHandle = 1;
  return handle;
}

Library* library(XelbHandle handle) REQUIRES(gMutex) {
  return gLibrary && handle != 0 && gLibrary->handle == handle ? gLibrary.get() : nullptr;
}

const SimDevice* findDevice(const Library& lib, const char* name) {
  if (name == nullptr) return nullptr;
  for (const SimDevice& device : lib.config.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

// One line on standard error: "xelbsim: stream <handle> delivery: latest
// tick <us> us late, <n> units dropped, <n> ticks skipped".
void reportDelays(XelbHandle handle, const Stream::DeliveryReport& report) {
  const long long lateUs =
      std::chrono::duration_cast<std::chrono::microseconds>(report.longestLateness).count();
  std::fprintf(stderr,
               "xelbsim: stream %llu delivery: latest tick %lld us late, %llu units dropped, "
               "%llu ticks skipped\n",
               static_cast<unsigned long long>(handle), lateUs,
               static_cast<unsigned long long>(report.unsolicitedDropped),
               static_cast<unsigned long long>(report.ticksSkipped));
}

// Stops a stream; one closed from its own callback is kept for a later join.
void stopStream(const std::shared_ptr<Stream>& stream) EXCLUDES(gMutex) {
  if (!stream->Stop()) {
    GMutexLock lock(gMutex);
    gRetired.push_back(stream);
  }
}

// Joins the retired streams whose threads are not the caller's. gMutex not
// held: a retired thread may still be finishing a callback that calls in.
void joinRetired() EXCLUDES(gMutex) {
  std::vector<std::shared_ptr<Stream>> retired;
  {
    GMutexLock lock(gMutex);
    retired.swap(gRetired);
  }
  std::vector<std::shared_ptr<Stream>> keep;
  for (const std::shared_ptr<Stream>& stream : retired) {
    if (stream->OnDeliveryThread()) {
      keep.push_back(stream);
    } else {
      stream->Join();
    }
  }
  if (keep.empty()) return;
  GMutexLock lock(gMutex);
  gRetired.insert(gRetired.end(), keep.begin(), keep.end());
}

// Closes everything of the library record and joins the stream threads.
void teardown(std::unique_ptr<Library> lib) EXCLUDES(gMutex) {
  if (!lib) return;
  for (auto& entry : lib->streams) stopStream(entry.second);
  lib->streams.clear();
  lib.reset();
  joinRetired();
}

// A program that ends without stopping the library still gets every stream
// thread stopped and joined before the library's code goes away.
struct UnloadGuard {
  ~UnloadGuard() {
    std::unique_ptr<Library> lib;
    {
      GMutexLock lock(gMutex);
      lib = std::move(gLibrary);
    }
    teardown(std::move(lib));
    joinRetired();
    GMutexLock lock(gMutex);
    gRetired.clear();
  }
};
UnloadGuard gUnloadGuard;

}  // namespace
}  // namespace xelbsim

using namespace xelbsim;

XELB_EXPORT XelbHandle xelbInit(void) {
  joinRetired();
  GMutexLock lock(gMutex);
  if (gLibrary) {
    ++gLibrary->users;
    return gLibrary->handle;
  }
  SimConfig config = readConfig();
  if (config.fail.init) return 0;
  auto lib = std::make_unique<Library>();
  if (!config.replayFile.empty()) {
    ReplayPlan plan;
    std::string error;
    if (!loadReplayPlan(config.replayFile, &plan, &error)) {
      std::fprintf(stderr, "xelbsim: %s\n", error.c_str());
      std::fflush(stderr);
      return 0;
    }
    config.devices = replayDevices(plan, config.devices);
    lib->replay = std::make_unique<ReplayOpens>(plan);
  }
  lib->handle = newHandle();
  lib->users = 1;
  lib->config = std::move(config);
  gLibrary = std::move(lib);
  return gLibrary->handle;
}

XELB_EXPORT void xelbShutdown(XelbHandle library) {
  std::unique_ptr<Library> lib;
  {
    GMutexLock lock(gMutex);
    Library* current = xelbsim::library(library);
    if (current == nullptr || --current->users > 0) return;
    lib = std::move(gLibrary);
  }
  teardown(std::move(lib));
}

// The version is the library's, whatever the handle.
XELB_EXPORT void xelbGetVersion(XelbHandle library, uint16_t* major, uint16_t* minor) {
  (void)library;
  if (major != nullptr) *major = kVersionMajor;
  if (minor != nullptr) *minor = kVersionMinor;
}

XELB_EXPORT void xelbConfigure(XelbHandle library, uint32_t value) {
  (void)library;
  (void)value;
}

// The scan stamp only numbers scans; lists are made from the configuration.
XELB_EXPORT void xelbScanDevices(XelbHandle library, int32_t deviceType, int32_t scanMode,
                                 uint32_t reserved, uint32_t* scanStamp) {
  (void)deviceType;
  (void)scanMode;
  (void)reserved;
  GMutexLock lock(gMutex);
  Library* lib = xelbsim::library(library);
  uint32_t stamp = 0;
  if (lib != nullptr) {
    if (++lib->scanStamp == 0) lib->scanStamp = 1;
    stamp = lib->scanStamp;
  }
  if (scanStamp != nullptr) *scanStamp = stamp;
}

XELB_EXPORT XelbHandle xelbOpenDeviceList(XelbHandle library, int32_t deviceType, uint32_t* count,
                                          uint32_t scanStamp) {
  (void)scanStamp;
  GMutexLock lock(gMutex);
  Library* lib = xelbsim::library(library);
  if (count != nullptr) *count = 0;
  if (lib == nullptr) return 0;
  DeviceList list;
  for (const SimDevice& device : lib->config.devices) {
    if (device.type == deviceType) list.entries.push_back(device);
  }
  if (count != nullptr) *count = static_cast<uint32_t>(list.entries.size());
  const XelbHandle handle = newHandle();
  lib->lists.emplace(handle, std::move(list));
  return handle;
}

// Names longer than nameSize - 1 are cut to fit; value receives the type.
XELB_EXPORT int32_t xelbGetListEntry(XelbHandle list, uint32_t index, char* name, uint32_t nameSize,
                                     uint32_t* value) {
  if (value != nullptr) *value = 0;
  if (name == nullptr || nameSize == 0) return kFailed;
  name[0] = '\0';
  GMutexLock lock(gMutex);
  if (!gLibrary) return kFailed;
  const auto found = gLibrary->lists.find(list);
  if (found == gLibrary->lists.end() || index >= found->second.entries.size()) return kFailed;
  const SimDevice& device = found->second.entries[index];
  const size_t length = std::min<size_t>(device.name.size(), nameSize - 1);
  std::memcpy(name, device.name.data(), length);
  name[length] = '\0';
  if (value != nullptr) *value = static_cast<uint32_t>(device.type);
  return 0;
}

XELB_EXPORT void xelbCloseDeviceList(XelbHandle list) {
  GMutexLock lock(gMutex);
  if (gLibrary) gLibrary->lists.erase(list);
}

XELB_EXPORT int32_t xelbTypeFromName(const char* name, int32_t* deviceType) {
  GMutexLock lock(gMutex);
  const SimDevice* device = gLibrary ? findDevice(*gLibrary, name) : nullptr;
  const int32_t type = device != nullptr ? device->type : 0;
  if (deviceType != nullptr) *deviceType = type;
  return type;
}

XELB_EXPORT XelbHandle xelbOpenDevice(XelbHandle library, const char* name, uint32_t reserved) {
  (void)reserved;
  GMutexLock lock(gMutex);
  Library* lib = xelbsim::library(library);
  if (lib == nullptr || lib->config.fail.openDevice) return 0;
  const SimDevice* device = findDevice(*lib, name);
  if (device == nullptr) return 0;
  const XelbHandle handle = newHandle();
  lib->devices.emplace(handle, device->name);
  return handle;
}

// Granted at once to any open device, unless made to fail.
XELB_EXPORT int32_t xelbAcquireExclusiveAccess(XelbHandle device, uint32_t timeoutMs) {
  (void)timeoutMs;
  GMutexLock lock(gMutex);
  if (!gLibrary || gLibrary->config.fail.exclusive) return kFailed;
  return gLibrary->devices.count(device) != 0 ? 0 : kFailed;
}

XELB_EXPORT void xelbCloseDevice(XelbHandle device) {
  GMutexLock lock(gMutex);
  if (gLibrary) gLibrary->devices.erase(device);
}

// Each open is a stream of its own, also for a device already streaming.
XELB_EXPORT XelbHandle xelbOpenDeviceStream(XelbHandle library, const char* name,
                                            XelbReadCallback callback, uint32_t option,
                                            uintptr_t context) {
  (void)option;
  GMutexLock lock(gMutex);
  Library* lib = xelbsim::library(library);
  if (lib == nullptr || lib->config.fail.openStream || callback == nullptr) return 0;
  const SimDevice* device = findDevice(*lib, name);
  std::unique_ptr<StreamBehaviour> behaviour;
  XelbHandle handle = 0;
  if (lib->replay) {
    // The n-th open of a name plays the name's n-th recorded open.
    size_t recordedOpens = 0;
    auto script = lib->replay->Next(name != nullptr ? name : "", &recordedOpens);
    if (script != nullptr && script->refused) return 0;
    if (device == nullptr) return 0;
    handle = newHandle();
    if (script == nullptr) {
      std::fprintf(stderr,
                   "xelbsim: replay diverged: stream %u \"%s\" opened, the recording opens it "
                   "%zu times; the stream falls silent\n",
                   handle, name, recordedOpens);
      std::fflush(stderr);
    }
    behaviour = std::make_unique<ReplayStream>(std::move(script), lib->config.replaySpeed,
                                               handle, device->name);
  } else {
    if (device == nullptr) return 0;
    behaviour = makeBehaviour(device->type, lib->config);
    handle = newHandle();
  }
  auto stream = std::make_shared<Stream>(callback, context, std::move(behaviour));
  lib->streams.emplace(handle, std::move(stream));
  return handle;
}

XELB_EXPORT void xelbCloseDeviceStream(XelbHandle stream) {
  std::shared_ptr<Stream> closing;
  bool report = false;
  {
    GMutexLock lock(gMutex);
    if (!gLibrary) return;
    const auto found = gLibrary->streams.find(stream);
    if (found == gLibrary->streams.end()) return;
    closing = std::move(found->second);
    gLibrary->streams.erase(found);
    report = gLibrary->config.reportDelays;
  }
  stopStream(closing);
  if (report) reportDelays(stream, closing->Report());
}

XELB_EXPORT int32_t xelbWriteDeviceStream(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  if (count > kMaxWrite || (bytes == nullptr && count > 0)) return kFailed;
  std::shared_ptr<Stream> target;
  {
    GMutexLock lock(gMutex);
    if (!gLibrary || gLibrary->config.fail.write) return kFailed;
    const auto found = gLibrary->streams.find(stream);
    if (found == gLibrary->streams.end()) return kFailed;
    target = found->second;
  }
  return target->Write(bytes, count) ? 0 : kFailed;
}
