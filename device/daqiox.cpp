// The DAQX stream of the attached handheld: open (device, exclusive access,
// stream with read callback), close, write, and the read callback that cuts
// the device's bytes into packets and forwards each to the host unchanged.
#include "device/daqiox.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlink/hostconnection.h"
#include "hostlink/mgrstatus.h"
#include "device/devlib.h"
#include "device/keepawake.h"
#include "framework/gcacheline.h"
#include "framework/gthread.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"
#include "hostlink/packet.h"

namespace {

const char kModule[] = "daqiox";

constexpr uint32_t kNameSize = 220;
constexpr uint32_t kExclusiveTimeoutMs = 12000;
constexpr int32_t kScanModeDevice = 1;
constexpr int32_t kScanModeDaqx = 2;
constexpr uint32_t kStreamOptionDaqx = 4;
constexpr uint32_t kSliceSize = 253;       // bytes walked per slice, at most
constexpr uint32_t kChecksumErrorLimit = 10;  // checksum traces per open
// Every packet forwarded takes the host write buffer's lock, which raises its
// holder to this level for the hold and puts it back after: two priority
// changes, two system calls, per packet. The read callback raises the
// library's thread to it once per read instead, and puts it back at the end.
constexpr int32_t kForwardLevel = 3;
constexpr uint32_t kHoldCapacity = 64 * 1024;  // bytes of packets held for an acknowledge

// What the read callback works on. Cleared by daqOpen before the stream
// exists; from then on only the library's read thread touches it.
struct DaqReadContext {
  uint8_t packet[256];        // the packet being assembled
  uint32_t length;            // bytes accumulated in packet
  uint8_t lastGood[10];       // first 10 bytes of the latest packet whose checksum was right
  uint32_t checksumErrors;    // bad packets traced since the open
  uint32_t repliesInRead;     // replies forwarded by the read in progress
};

DaqReadContext readContext;

XelbHandle deviceHandle GUARDED_BY(mgrPassLock) = 0;

GMutex deviceNameGuard;
std::string deviceName GUARDED_BY(deviceNameGuard);  // empty: the first Corvane listed
std::atomic<XelbHandle> streamHandle{0};   // written by the worker; read anywhere

// The delivery hold. holding is set by the worker before the open and
// cleared under holdGuard once the held packets are forwarded, so a packet
// the read thread finishes after the release is always sent after them.
std::atomic<bool> holding{false};
GMutex holdGuard;
uint8_t heldPackets[kHoldCapacity] GUARDED_BY(holdGuard);  // whole packets back to back
uint32_t heldLength GUARDED_BY(holdGuard) = 0;

// Packets written to the stream and the device's replies forwarded since
// the stream opened: the device answers each packet with one reply. Written
// by the worker (writes, open, close) and the read thread (replies, added
// once the host's sends of a read are queued); read anywhere. Apart, since
// both are written per packet on different threads.
GOwnCacheLine<std::atomic<uint64_t>> packetsWritten;
GOwnCacheLine<std::atomic<uint64_t>> repliesForwarded;

// Replies of the device go out as replies, the rest as data. True for a
// reply: the caller counts it in repliesForwarded once it is queued.
bool sendPacket(const uint8_t* packet, uint8_t length) {
  const uint8_t packetClass = packet[wire::kType] & wire::kClassMask;
  if (packetClass == wire::kClassReply || packetClass == wire::kClassInitReply) {
    hostSend(packet, length);
    return true;
  }
  hostSendData(packet, length);
  return false;
}

// Read thread: forwards a finished packet, or keeps it while the hold is on.
// True for a reply forwarded.
bool forwardPacket(const uint8_t* packet, uint8_t length) {
  if (holding.load(std::memory_order_acquire)) {
    GMutexLock guard(holdGuard);
    if (holding.load(std::memory_order_relaxed)) {
      if (heldLength + length <= kHoldCapacity) {
        std::memcpy(heldPackets + heldLength, packet, length);
        heldLength += length;
      } else {
        hostRecordDroppedData(1);
      }
      return false;
    }
  }
  return sendPacket(packet, length);
}

// Name of the first device of deviceType into name (kNameSize bytes, always
// NUL-terminated). False when the library lists none.
bool findFirstDevice(XelbHandle library, int32_t deviceType, int32_t scanMode, char* name) {
  uint32_t stamp = 0;
  uint32_t count = 0;
  uint32_t value = 0;
  name[0] = '\0';
  devlibScanDevices(library, deviceType, scanMode, 0, &stamp);
  const XelbHandle list = devlibOpenDeviceList(library, deviceType, &count, stamp);
  const int32_t status = devlibGetListEntry(list, 0, name, kNameSize, &value);
  devlibCloseDeviceList(list);
  name[kNameSize - 1] = '\0';
  return status == 0;
}

// Whether the library lists a device of deviceType named wanted (compared in
// full; names longer than the name buffer never match).
bool findNamedDevice(XelbHandle library, int32_t deviceType, int32_t scanMode,
                     const std::string& wanted) {
  uint32_t stamp = 0;
  uint32_t count = 0;
  devlibScanDevices(library, deviceType, scanMode, 0, &stamp);
  const XelbHandle list = devlibOpenDeviceList(library, deviceType, &count, stamp);
  bool found = false;
  for (uint32_t index = 0; index < count && !found; ++index) {
    char name[kNameSize] = {};
    uint32_t value = 0;
    if (devlibGetListEntry(list, index, name, kNameSize, &value) != 0) {
      break;
    }
    name[kNameSize - 1] = '\0';
    found = wanted == name;
  }
  devlibCloseDeviceList(list);
  return found;
}

// The chosen Corvane's name into name (kNameSize bytes), or the first one
// listed when none was chosen. False when it is not attached.
bool findCorvane(XelbHandle library, char* name) {
  const std::string wanted = daqDeviceName();
  if (wanted.empty()) {
    return findFirstDevice(library, kDeviceTypeCorvane, kScanModeDevice, name);
  }
  if (wanted.size() >= kNameSize ||
      !findNamedDevice(library, kDeviceTypeCorvane, kScanModeDevice, wanted)) {
    name[0] = '\0';
    return false;
  }
  std::memcpy(name, wanted.c_str(), wanted.size() + 1);
  return true;
}

void traceName(const char* format, const char* name, int32_t line) {
  char text[kNameSize + 64];
  std::snprintf(text, sizeof text, format, name);
  Trace(10, text, kModule, line);
}

void traceBlob(const char* format, const uint8_t* b, int32_t line) {
  char text[96];
  std::snprintf(text, sizeof text, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  Trace(10, text, kModule, line);
}

// One complete packet in context: forward it, then feed the checksum trace.
void finishPacket(DaqReadContext* context) {
  // Completion means the accumulated length reached the length byte, so the
  // length byte never asks for bytes that were not received. A length byte
  // below 4 completes at 4 bytes; only what it declares is forwarded.
  const uint8_t declared = context->packet[wire::kLength];
  if (declared > 0 && forwardPacket(context->packet, declared)) ++context->repliesInRead;

  if (context->checksumErrors < kChecksumErrorLimit) {
    if (context->packet[wire::kChecksum] == packetChecksum(context->packet)) {
      std::memcpy(context->lastGood, context->packet, sizeof context->lastGood);
    } else {
      if (context->checksumErrors == 0) {
        traceBlob("DAQ->Host good blob: %02x %02x %02x %02x %02x %02x %02x %02x",
                  context->lastGood, __LINE__);
      }
      traceBlob("DAQ->Host blob checksum err: %02x %02x %02x %02x %02x %02x %02x %02x",
                context->packet, __LINE__);
      ++context->checksumErrors;
    }
  }
  context->length = 0;
}

}  // namespace

bool daqOpen() {
  hostSetRepliesAwaited(daqRepliesAwaited);
  if (streamHandle.load() == 0) {
    const XelbHandle library = mgrLibraryHandle.load();
    std::memset(&readContext, 0, sizeof readContext);
    char name[kNameSize];
    XelbHandle stream = 0;
    bool failed = false;

    if (!findCorvane(library, name)) {
      Trace(10, "XelbDevMgrX cannot find any Corvanes.\n", kModule, __LINE__,
            OutputPriority::kError);
      failed = true;
    }
    if (!failed) {
      deviceHandle = devlibOpenDevice(library, name, 0);
      if (deviceHandle == 0) {
        traceName("Failed to open DAQX device %s \n", name, __LINE__);
        failed = true;
      }
    }
    if (!failed && devlibAcquireExclusiveAccess(deviceHandle, kExclusiveTimeoutMs) != 0) {
      Trace(10, "Failed to acquire exclusive access to DAQX .\n", kModule, __LINE__,
            OutputPriority::kError);
      failed = true;
    }
    if (!failed && !findFirstDevice(library, kDeviceTypeDaqx, kScanModeDaqx, name)) {
      failed = true;
    }
    if (!failed) {
      stream = devlibOpenDeviceStream(library, name, daqReadCallback, kStreamOptionDaqx,
                                      reinterpret_cast<uintptr_t>(&readContext));
      if (stream != 0) {
        traceName("Successfully opened DAQX device stream %s \n", name, __LINE__);
        streamHandle.store(stream);
      } else {
        traceName("Failed to open DAQX device stream %s \n", name, __LINE__);
        failed = true;
      }
    }
    if (failed) {
      if (stream != 0) devlibCloseDeviceStream(stream);
      streamHandle.store(0);
      if (deviceHandle != 0) devlibCloseDevice(deviceHandle);
      deviceHandle = 0;
    }
  }
  const bool open = streamHandle.load() != 0;
  if (open) {
    keepAwakeRequest();
    mgrStatusChanged();
  }
  return open;
}

void daqSetDeviceName(const std::string& name) {
  GMutexLock guard(deviceNameGuard);
  deviceName = name;
}

std::string daqDeviceName() {
  GMutexLock guard(deviceNameGuard);
  return deviceName;
}

bool daqDeviceAttached(XelbHandle library) {
  const std::string wanted = daqDeviceName();
  return wanted.empty() ||
         (wanted.size() < kNameSize &&
          findNamedDevice(library, kDeviceTypeCorvane, kScanModeDevice, wanted));
}

void daqHoldDelivery() {
  if (streamHandle.load() != 0) return;  // already delivering: nothing to order
  GMutexLock guard(holdGuard);
  heldLength = 0;
  holding.store(true, std::memory_order_release);
}

void daqReleaseDelivery() {
  if (!holding.load(std::memory_order_acquire)) return;
  GMutexLock guard(holdGuard);
  // Every held packet was whole and at least 1 byte long (its length byte).
  uint32_t position = 0;
  uint64_t replies = 0;
  while (position < heldLength) {
    const uint8_t length = heldPackets[position + wire::kLength];
    if (sendPacket(heldPackets + position, length)) ++replies;
    position += length;
  }
  repliesForwarded.value.fetch_add(replies, std::memory_order_release);
  heldLength = 0;
  holding.store(false, std::memory_order_release);
}

bool daqClose() {
  {
    // Held packets were for an opener that never got its answer.
    GMutexLock guard(holdGuard);
    heldLength = 0;
    holding.store(false, std::memory_order_release);
  }
  if (deviceHandle != 0 || streamHandle.load() != 0) keepAwakeRelease();
  // The handle reads 0 before the close: nobody starts a write on a stream
  // being closed, and the close waits for a read callback in progress.
  const XelbHandle stream = streamHandle.exchange(0);
  if (stream != 0) {
    devlibCloseDeviceStream(stream);
    mgrStatusChanged();
  }
  daqForgetAwaitedReplies();  // no reply of the closed stream comes any more
  if (deviceHandle != 0) {
    devlibCloseDevice(deviceHandle);
    deviceHandle = 0;
  }
  return true;
}

bool daqIsOpen() { return streamHandle.load() != 0; }

uint8_t daqWrite(const uint8_t* bytes, uint8_t count) {
  const XelbHandle stream = streamHandle.load();
  if (stream == 0 || bytes == nullptr) return 0;
  if (devlibWriteDeviceStream(stream, bytes, count) != 0) return 0;
  packetsWritten.value.fetch_add(1, std::memory_order_release);
  return count;
}

void daqForgetAwaitedReplies() {
  repliesForwarded.value.store(packetsWritten.value.load(std::memory_order_acquire),
                               std::memory_order_release);
}

uint64_t daqRepliesAwaited() {
  // Replies first: a reply counted is never one of a write not yet counted.
  const uint64_t replies = repliesForwarded.value.load(std::memory_order_acquire);
  const uint64_t written = packetsWritten.value.load(std::memory_order_acquire);
  return written > replies ? written - replies : 0;
}

int32_t daqReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  DaqReadContext* readState = reinterpret_cast<DaqReadContext*>(context);
  if (readState == nullptr || bytes == nullptr) return 0;
  const int32_t ownLevel = GetCurrentThreadLevel();
  if (ownLevel < kForwardLevel) SetCurrentThreadLevel(kForwardLevel);
  readState->repliesInRead = 0;
  {
    // Every packet of this read is queued for the host in one go, and sent
    // with one send or one drain wake-up.
    const HostSendBatch batch(HostSendBatch::kCollect);
    uint32_t position = 0;
    while (position < count) {
      // One slice of at most 253 bytes; it ends early at a complete packet.
      const uint32_t remaining = count - position;
      const uint32_t sliceEnd = position + (remaining < kSliceSize ? remaining : kSliceSize);
      while (position < sliceEnd) {
        readState->packet[readState->length++] = bytes[position++];
        if (readState->length > 3 && readState->length >= readState->packet[wire::kLength]) {
          finishPacket(readState);
          break;
        }
      }
    }
  }
  // Counted once queued: a reply counted is on its way to the host.
  if (readState->repliesInRead != 0) {
    repliesForwarded.value.fetch_add(readState->repliesInRead, std::memory_order_release);
  }
  if (ownLevel < kForwardLevel) SetCurrentThreadLevel(ownLevel);  // the library's thread as it was
  // Packets held for an acknowledge wait as much as a full write buffer's.
  if (holding.load(std::memory_order_acquire)) return XELB_READ_READER_BEHIND;
  int32_t used = 0;
  int32_t capacity = 0;
  hostConnectionOutputFill(&used, &capacity);
  return daqHostBehind(used, capacity) ? XELB_READ_READER_BEHIND : 0;
}

bool daqHostBehind(int32_t used, int32_t capacity) {
  return capacity > 0 && used > capacity / 2;
}
