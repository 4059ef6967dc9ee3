// Run-time binding of the device library. Every call goes through one table
// of entry points: the in-process table a test installed, or the functions
// found in libxelb.so by devlibInit. Without a table every call fails the way
// the library's contract says.
//
// The library, once loaded, stays loaded until the process ends, so no
// stream thread of it can ever run into unloaded code.
#include "device/devlib.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/capture.h"
#include "record/counters.h"
#include "device/devlib_posix.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

std::atomic<XelbHandle> mgrLibraryHandle{0};

namespace {

const char kModule[] = "devlib";

constexpr int32_t kFailed = -1;  // status of a call that could not be made

DevlibTable installedTable;  // copy of the table given to devlibInstallTable
bool tableInstalled = false;
DevlibTable loadedTable;     // the functions of the loaded libxelb.so
void* loadedModule = nullptr;
std::string loadedFile;       // the file it was loaded from; worker thread

// The table calls go to; null while none is bound. Written by
// devlibInstallTable and devlibInit, read by every call.
std::atomic<const DevlibTable*> activeTable{nullptr};

template <typename Function>
bool bind(void* module, const char* name, Function* slot, std::string* missing) {
  void* address = devlibFindFunction(module, name);
  if (address == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  static_assert(sizeof(Function) == sizeof(void*), "function and object pointers differ");
  std::memcpy(slot, &address, sizeof address);
  return true;
}

// Loads libxelb.so and finds every entry point; traces what was missing.
bool loadLibrary() {
  if (loadedModule != nullptr) return true;
  std::string error;
  std::string besideFailure;
  std::string file;
  void* module = devlibLoadModule(&error, &besideFailure, &file);
  if (!besideFailure.empty()) {
    TraceString(10,
                "Device library beside the program not loaded: " + besideFailure +
                    "; trying libxelb.so from the system's library path.",
                kModule, __LINE__, OutputPriority::kWarning);
  }
  if (module == nullptr) {
    TraceString(10, "Device library not loaded: " + error, kModule, __LINE__,
                OutputPriority::kError);
    return false;
  }
  DevlibTable table{};
  std::string missing;
  bool complete = true;
  complete &= bind(module, "xelbInit", &table.init, &missing);
  complete &= bind(module, "xelbShutdown", &table.shutdown, &missing);
  complete &= bind(module, "xelbGetVersion", &table.getVersion, &missing);
  complete &= bind(module, "xelbConfigure", &table.configure, &missing);
  complete &= bind(module, "xelbScanDevices", &table.scanDevices, &missing);
  complete &= bind(module, "xelbOpenDeviceList", &table.openDeviceList, &missing);
  complete &= bind(module, "xelbGetListEntry", &table.getListEntry, &missing);
  complete &= bind(module, "xelbCloseDeviceList", &table.closeDeviceList, &missing);
  complete &= bind(module, "xelbTypeFromName", &table.typeFromName, &missing);
  complete &= bind(module, "xelbOpenDevice", &table.openDevice, &missing);
  complete &= bind(module, "xelbAcquireExclusiveAccess", &table.acquireExclusiveAccess, &missing);
  complete &= bind(module, "xelbCloseDevice", &table.closeDevice, &missing);
  complete &= bind(module, "xelbOpenDeviceStream", &table.openDeviceStream, &missing);
  complete &= bind(module, "xelbCloseDeviceStream", &table.closeDeviceStream, &missing);
  complete &= bind(module, "xelbWriteDeviceStream", &table.writeDeviceStream, &missing);
  if (!complete) {
    TraceString(10, "Device library lacks " + missing, kModule, __LINE__, OutputPriority::kError);
    devlibUnloadModule(module);
    return false;
  }
  loadedTable = table;
  loadedModule = module;
  loadedFile = file;
  TraceString(10, "Device library loaded from " + file + ".", kModule, __LINE__);
  return true;
}

const DevlibTable* table() { return activeTable.load(std::memory_order_acquire); }

// A stream opened while the capture runs reads through a tap: the library
// calls tappedRead with the tap as context, which counts the bytes, records
// them when something records, and hands them to the opener's callback with
// the opener's context. A tap lives until its stream's close has returned
// (no callback runs after it). The program starts the capture before the
// manager, so every stream it opens is tapped and its reads counted, and a
// live capture that joins later records them.
//
// A library may deliver a stream's first read before its open has returned
// (a DAQX stream's data starts at once). Its handle is not known then, so
// the tap holds such reads back; the opener records the open and then them,
// under the stream's handle, in the order they came.
struct StreamTap {
  XelbReadCallback callback;
  uintptr_t context;
  // 0 until the open has returned and the held-back reads are recorded;
  // stored under `guard`, read without it on every read.
  std::atomic<XelbHandle> stream{0};
  GMutex guard;
  std::vector<std::vector<uint8_t>> earlyReads GUARDED_BY(guard);
};

GMutex tapsGuard;
// Never freed: a library thread may still be inside a tap at exit.
auto* const taps PT_GUARDED_BY(tapsGuard) =
    new std::map<XelbHandle, std::unique_ptr<StreamTap>>();

void recordRead(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  counterStreamRead(stream, count);
  captureStreamRead(stream, bytes, count);
}

int32_t tappedRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  StreamTap* tap = reinterpret_cast<StreamTap*>(context);
  XelbHandle stream = tap->stream.load(std::memory_order_acquire);
  if (stream == 0) {
    GMutexLock guard(tap->guard);
    stream = tap->stream.load(std::memory_order_acquire);
    if (stream == 0) tap->earlyReads.emplace_back(bytes, bytes + count);
  }
  if (stream != 0) recordRead(stream, bytes, count);
  return tap->callback != nullptr ? tap->callback(bytes, count, tap->context) : 0;
}

// The open has returned stream: records the open, then the reads that came
// before it, and lets later reads be recorded as they come.
void tapOpened(StreamTap* tap, XelbHandle stream, CaptureStreamKind kind, int32_t deviceType,
               const char* name) {
  GMutexLock guard(tap->guard);
  captureStreamOpened(stream, kind, deviceType, name, stream == 0);
  counterStreamOpened(stream, kind == CaptureStreamKind::kDaqx, deviceType, name);
  if (stream == 0) {
    return;  // refused: nothing the library said before counts as a stream's
  }
  for (const std::vector<uint8_t>& read : tap->earlyReads) {
    recordRead(stream, read.data(), static_cast<uint32_t>(read.size()));
  }
  tap->earlyReads.clear();
  tap->earlyReads.shrink_to_fit();
  tap->stream.store(stream, std::memory_order_release);
}

constexpr uint32_t kDaqxStreamOption = 4;

}  // namespace

void devlibInstallTable(const DevlibTable* table) {
  if (table != nullptr) {
    installedTable = *table;
    tableInstalled = true;
    activeTable.store(&installedTable, std::memory_order_release);
  } else {
    tableInstalled = false;
    activeTable.store(loadedModule != nullptr ? &loadedTable : nullptr, std::memory_order_release);
  }
}

std::string devlibLoadedFile() { return tableInstalled ? std::string() : loadedFile; }

XelbHandle devlibInit() {
  if (!tableInstalled) {
    if (!loadLibrary()) {
      activeTable.store(nullptr, std::memory_order_release);
      return 0;
    }
    activeTable.store(&loadedTable, std::memory_order_release);
  }
  const DevlibTable* t = table();
  return t != nullptr && t->init != nullptr ? t->init() : 0;
}

void devlibShutdown(XelbHandle library) {
  const DevlibTable* t = table();
  if (t != nullptr && t->shutdown != nullptr) t->shutdown(library);
}

void devlibGetVersion(XelbHandle library, uint16_t* major, uint16_t* minor) {
  const DevlibTable* t = table();
  if (t != nullptr && t->getVersion != nullptr) {
    t->getVersion(library, major, minor);
    return;
  }
  if (major != nullptr) *major = 0;
  if (minor != nullptr) *minor = 0;
}

void devlibConfigure(XelbHandle library, uint32_t value) {
  const DevlibTable* t = table();
  if (t != nullptr && t->configure != nullptr) t->configure(library, value);
}

void devlibScanDevices(XelbHandle library, int32_t deviceType, int32_t scanMode, uint32_t reserved,
                       uint32_t* scanStamp) {
  const DevlibTable* t = table();
  if (t != nullptr && t->scanDevices != nullptr) {
    t->scanDevices(library, deviceType, scanMode, reserved, scanStamp);
  } else if (scanStamp != nullptr) {
    *scanStamp = 0;
  }
}

XelbHandle devlibOpenDeviceList(XelbHandle library, int32_t deviceType, uint32_t* count,
                                uint32_t scanStamp) {
  const DevlibTable* t = table();
  if (t != nullptr && t->openDeviceList != nullptr) {
    return t->openDeviceList(library, deviceType, count, scanStamp);
  }
  if (count != nullptr) *count = 0;
  return 0;
}

int32_t devlibGetListEntry(XelbHandle list, uint32_t index, char* name, uint32_t nameSize,
                           uint32_t* value) {
  const DevlibTable* t = table();
  if (t != nullptr && t->getListEntry != nullptr) {
    return t->getListEntry(list, index, name, nameSize, value);
  }
  if (name != nullptr && nameSize > 0) name[0] = '\0';
  if (value != nullptr) *value = 0;
  return kFailed;
}

void devlibCloseDeviceList(XelbHandle list) {
  const DevlibTable* t = table();
  if (t != nullptr && t->closeDeviceList != nullptr) t->closeDeviceList(list);
}

int32_t devlibTypeFromName(const char* name, int32_t* deviceType) {
  const DevlibTable* t = table();
  if (t != nullptr && t->typeFromName != nullptr) return t->typeFromName(name, deviceType);
  if (deviceType != nullptr) *deviceType = 0;
  return 0;
}

XelbHandle devlibOpenDevice(XelbHandle library, const char* name, uint32_t reserved) {
  const DevlibTable* t = table();
  return t != nullptr && t->openDevice != nullptr ? t->openDevice(library, name, reserved) : 0;
}

int32_t devlibAcquireExclusiveAccess(XelbHandle device, uint32_t timeoutMs) {
  const DevlibTable* t = table();
  return t != nullptr && t->acquireExclusiveAccess != nullptr
             ? t->acquireExclusiveAccess(device, timeoutMs)
             : kFailed;
}

void devlibCloseDevice(XelbHandle device) {
  const DevlibTable* t = table();
  if (t != nullptr && t->closeDevice != nullptr) t->closeDevice(device);
}

XelbHandle devlibOpenDeviceStream(XelbHandle library, const char* name, XelbReadCallback callback,
                                  uint32_t option, uintptr_t context) {
  const DevlibTable* t = table();
  if (t == nullptr || t->openDeviceStream == nullptr) return 0;
  const bool daqx = option == kDaqxStreamOption;
  if (!captureIsStarted()) {
    const XelbHandle stream = t->openDeviceStream(library, name, callback, option, context);
    counterStreamOpened(stream, daqx, daqx ? kDeviceTypeDaqx : 0, name);
    return stream;
  }

  auto tap = std::make_unique<StreamTap>();
  tap->callback = callback;
  tap->context = context;
  const XelbHandle stream = t->openDeviceStream(library, name, tappedRead, option,
                                                reinterpret_cast<uintptr_t>(tap.get()));
  int32_t deviceType = kDeviceTypeDaqx;
  if (!daqx) {
    int32_t reported = 0;
    deviceType = t->typeFromName != nullptr ? t->typeFromName(name, &reported) : 0;
  }
  tapOpened(tap.get(), stream, daqx ? CaptureStreamKind::kDaqx : CaptureStreamKind::kChild,
            deviceType, name);
  if (stream != 0) {
    GMutexLock guard(tapsGuard);
    (*taps)[stream] = std::move(tap);
  }
  return stream;
}

void devlibCloseDeviceStream(XelbHandle stream) {
  const DevlibTable* t = table();
  if (t != nullptr && t->closeDeviceStream != nullptr) t->closeDeviceStream(stream);
  {
    GMutexLock guard(tapsGuard);
    taps->erase(stream);
  }
  counterStreamClosed(stream);
  if (stream != 0) captureStreamClosed(stream);
}

int32_t devlibWriteDeviceStream(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  const DevlibTable* t = table();
  const std::shared_ptr<CaptureWrite> captured = captureStreamWriting(stream, bytes, count);
  const int32_t status = t != nullptr && t->writeDeviceStream != nullptr
                             ? t->writeDeviceStream(stream, bytes, count)
                             : kFailed;
  captureStreamWriteDone(captured, status != 0);
  counterStreamWritten(stream, count, status != 0);
  return status;
}
