// The counters as relaxed atomics in static storage.
//
// "Since the host" is a total minus the total when the host arrived: the
// relay only ever adds, and the base moves once per host, so a count added
// around an arrival lands on one side or the other and nothing is lost. The
// bases and the host's identity change together under hostGuard, and a
// reader takes both under it and reads each total once: one moment's view.
//
// Stream slots: a slot is claimed (handle stored last, with release) and
// freed by the worker thread only; the relay finds its slot by handle with
// acquire loads and adds to its counts. The names are read and written
// under namesGuard, which the relay never takes.
#include "record/counters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "framework/gcacheline.h"
#include "framework/gthreadsafety.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each total in a cache line of its own: the receive thread and the device's
// read thread add to different totals per packet.
GOwnCacheLine<std::atomic<uint64_t>> totals[kCounterCount];

const Clock::time_point startedSteady = Clock::now();
const int64_t startedWall = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

GMutex hostGuard;
CounterHost host GUARDED_BY(hostGuard);
uint64_t hostBase[kCounterCount] GUARDED_BY(hostGuard);  // the totals when the host arrived

// The writer's counts and the read thread's counts each in a cache line of
// their own, apart from the fields every lookup reads.
struct alignas(kCacheLineBytes) StreamSlot {
  std::atomic<uint32_t> handle{0};  // 0: free
  std::atomic<uint64_t> order{0};   // when it was opened (a sequence number)
  std::atomic<bool> daqx{false};
  std::atomic<int32_t> deviceType{0};
  alignas(kCacheLineBytes) std::atomic<uint64_t> bytesWritten{0}, writes{0};
  alignas(kCacheLineBytes) std::atomic<uint64_t> bytesRead{0}, reads{0};
};
StreamSlot slots[kCounterStreamSlots];
std::atomic<uint64_t> nextOrder{1};

GMutex namesGuard;
std::string names[kCounterStreamSlots] GUARDED_BY(namesGuard);
std::string libraryFile GUARDED_BY(namesGuard);
std::string libraryVersion GUARDED_BY(namesGuard);

// The slot this thread found last: a relay thread adds to one stream's
// counts packet after packet, so it is looked at before the scan.
thread_local StreamSlot* lastFound = nullptr;

StreamSlot* findSlot(uint32_t handle) {
  if (handle == 0) {
    return nullptr;
  }
  if (lastFound != nullptr && lastFound->handle.load(std::memory_order_acquire) == handle) {
    return lastFound;
  }
  for (StreamSlot& slot : slots) {
    if (slot.handle.load(std::memory_order_acquire) == handle) {
      lastFound = &slot;
      return &slot;
    }
  }
  return nullptr;
}

uint64_t load(const std::atomic<uint64_t>& value) {
  return value.load(std::memory_order_relaxed);
}

}  // namespace

void counterAdd(Counter counter, uint64_t count) {
  totals[static_cast<size_t>(counter)].value.fetch_add(count, std::memory_order_relaxed);
}

CounterValues counterTotals() {
  CounterValues values;
  for (size_t i = 0; i < kCounterCount; ++i) {
    values.value[i] = load(totals[i].value);
  }
  return values;
}

CounterValues counterSinceHost() { return counterSnapshot().sinceHost; }

CounterSnapshot counterSnapshot() {
  CounterSnapshot snapshot;
  GMutexLock guard(hostGuard);
  snapshot.host = host;
  for (size_t i = 0; i < kCounterCount; ++i) {
    // The base was read from this total before the lock was last let go, so
    // this later read is never below it.
    const uint64_t total = load(totals[i].value);
    snapshot.sinceStart.value[i] = total;
    snapshot.sinceHost.value[i] = total >= hostBase[i] ? total - hostBase[i] : 0;
  }
  return snapshot;
}

void counterHostArrived(const std::string& address, uint16_t port) {
  GMutexLock guard(hostGuard);
  for (size_t i = 0; i < kCounterCount; ++i) {
    hostBase[i] = load(totals[i].value);
  }
  host.connected = true;
  host.address = address;
  host.port = port;
  host.connectedSince = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ++host.served;
}

void counterHostDeparted() {
  GMutexLock guard(hostGuard);
  host.connected = false;
}

void counterHostRefused() {
  GMutexLock guard(hostGuard);
  ++host.refused;
}

CounterHost counterHost() {
  GMutexLock guard(hostGuard);
  return host;
}

void counterStreamOpened(uint32_t handle, bool daqx, int32_t deviceType, const char* name) {
  if (handle == 0 || findSlot(handle) != nullptr) {
    return;
  }
  for (size_t i = 0; i < kCounterStreamSlots; ++i) {
    StreamSlot& slot = slots[i];
    if (slot.handle.load(std::memory_order_relaxed) != 0) {
      continue;
    }
    slot.order.store(nextOrder.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    slot.daqx.store(daqx, std::memory_order_relaxed);
    slot.deviceType.store(deviceType, std::memory_order_relaxed);
    slot.bytesWritten.store(0, std::memory_order_relaxed);
    slot.writes.store(0, std::memory_order_relaxed);
    slot.bytesRead.store(0, std::memory_order_relaxed);
    slot.reads.store(0, std::memory_order_relaxed);
    {
      GMutexLock guard(namesGuard);
      names[i] = name != nullptr ? name : "";
    }
    slot.handle.store(handle, std::memory_order_release);
    return;
  }
}

void counterStreamClosed(uint32_t handle) {
  StreamSlot* slot = findSlot(handle);
  if (slot != nullptr) {
    slot->handle.store(0, std::memory_order_release);
  }
}

void counterStreamWritten(uint32_t handle, uint32_t count, bool refused) {
  if (refused) {
    counterAdd(Counter::kDeviceWritesRefused);
    return;
  }
  counterAdd(Counter::kDeviceBytesWritten, count);
  counterAdd(Counter::kDeviceWrites);
  StreamSlot* slot = findSlot(handle);
  if (slot != nullptr) {
    slot->bytesWritten.fetch_add(count, std::memory_order_relaxed);
    slot->writes.fetch_add(1, std::memory_order_relaxed);
  }
}

void counterStreamRead(uint32_t handle, uint32_t count) {
  counterAdd(Counter::kDeviceBytesRead, count);
  counterAdd(Counter::kDeviceReads);
  StreamSlot* slot = findSlot(handle);
  if (slot != nullptr) {
    slot->bytesRead.fetch_add(count, std::memory_order_relaxed);
    slot->reads.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<CounterStream> counterStreams() {
  std::vector<std::pair<uint64_t, CounterStream>> open;
  {
    GMutexLock guard(namesGuard);
    for (size_t i = 0; i < kCounterStreamSlots; ++i) {
      const StreamSlot& slot = slots[i];
      CounterStream stream;
      stream.handle = slot.handle.load(std::memory_order_acquire);
      if (stream.handle == 0) {
        continue;
      }
      stream.daqx = slot.daqx.load(std::memory_order_relaxed);
      stream.deviceType = slot.deviceType.load(std::memory_order_relaxed);
      stream.name = names[i];
      stream.bytesWritten = load(slot.bytesWritten);
      stream.writes = load(slot.writes);
      stream.bytesRead = load(slot.bytesRead);
      stream.reads = load(slot.reads);
      open.emplace_back(load(slot.order), std::move(stream));
    }
  }
  std::sort(open.begin(), open.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CounterStream> streams;
  for (auto& entry : open) {
    streams.push_back(std::move(entry.second));
  }
  return streams;
}

void counterSetLibrary(const std::string& file, uint16_t major, uint16_t minor) {
  char version[16];
  std::snprintf(version, sizeof version, "%02u.%02u", static_cast<unsigned>(major),
                static_cast<unsigned>(minor));
  GMutexLock guard(namesGuard);
  libraryFile = file;
  libraryVersion = version;
}

std::string counterLibraryFile() {
  GMutexLock guard(namesGuard);
  return libraryFile;
}

std::string counterLibraryVersion() {
  GMutexLock guard(namesGuard);
  return libraryVersion;
}

int64_t counterStartedAt() { return startedWall; }

uint64_t counterUptimeSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startedSteady).count());
}
