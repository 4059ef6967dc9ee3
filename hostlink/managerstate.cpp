// Shared manager state: the device table, the host attached state and the
// host session flag behind one unnamed recursive lock (1000 ms).
//
// Every operation copies whole entries in or out under the lock and calls
// nothing outside this module while it holds it, so no pointer into the
// state ever escapes.
#include "hostlink/managerstate.h"

#include <atomic>
#include <cstring>

#include "hostlink/mgrstatus.h"
#include "hostlink/mgrwake.h"
#include "framework/gthread.h"

namespace {

struct ManagerState {
  bool hostAttached;                      // as last told by the receive thread
  uint32_t hostAttachedChanges;           // +1 at each edge of hostAttached
  bool sessionOpen;                       // the worker serves a host session
  uint32_t entryCount;                    // entries 0..entryCount-1 in use
  DeviceTableEntry table[kDeviceTableSize];
};

ManagerState state GUARDED_BY(managerStateMutex);
// Created once and lives until the process ends. Atomic: the dialog thread
// reads it (hostAttachedGet) while the worker creates it at start-up.
std::atomic<GMutexHandle> stateLock{nullptr};

// Tries the manager state lock for one scope, waiting up to timeoutMs; the
// state may be used only where Held() said true (the analysis checks it).
class SCOPED_CAPABILITY StateGuard {
 public:
  explicit StateGuard(int32_t timeoutMs) EXCLUDES(managerStateMutex)
      : taken_(stateLock != nullptr && MutexLock(stateLock, timeoutMs)) {}
  ~StateGuard() RELEASE() {
    if (taken_) MutexUnlock(stateLock);
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

  bool Held() TRY_ACQUIRE(true) { return taken_; }

 private:
  bool taken_;
};

// Position of handle in the table, or -1.
int32_t positionOf(uint32_t handle) REQUIRES(managerStateMutex) {
  for (uint32_t i = 0; i < state.entryCount; ++i) {
    if (state.table[i].handle == handle) return static_cast<int32_t>(i);
  }
  return -1;
}

// Zeroes the state where the analysis cannot see a lock: before the lock
// exists (no other thread can reach the state yet), and at a second
// start-up whose take of the lock timed out (zeroed all the same, as it
// always was: the start-up must begin empty).
void zeroStateUnchecked() NO_THREAD_SAFETY_ANALYSIS { std::memset(&state, 0, sizeof state); }

}  // namespace

ManagerStateMutex managerStateMutex;

bool sharedStateInit() {
  if (stateLock.load() == nullptr) {
    zeroStateUnchecked();
    stateLock.store(MutexCreate(""));
    return true;
  }
  // A second start-up keeps the lock it has (a thread may be waiting on it)
  // and zeroes the state under it.
  StateGuard guard(kManagerStateTimeoutMs);
  if (guard.Held()) {
    std::memset(&state, 0, sizeof state);
  } else {
    zeroStateUnchecked();
  }
  return true;
}

bool deviceTableAdd(const DeviceTableEntry& entry) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  // Looked up under the same hold, so the check and the add are one step.
  if (positionOf(entry.handle) >= 0) return false;
  if (state.entryCount >= kDeviceTableSize) return false;
  state.table[state.entryCount] = entry;
  ++state.entryCount;
  return true;
}

bool deviceTableFind(uint32_t handle, DeviceTableEntry* out) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  const int32_t position = positionOf(handle);
  if (position < 0) return false;
  if (out != nullptr) *out = state.table[position];
  return true;
}

bool deviceTableReplace(const DeviceTableEntry& entry) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  const int32_t position = positionOf(entry.handle);
  if (position < 0) return false;
  state.table[position] = entry;
  return true;
}

bool deviceTableRemove(uint32_t handle) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  const int32_t position = positionOf(handle);
  if (position < 0) return false;
  for (uint32_t i = static_cast<uint32_t>(position); i + 1 < state.entryCount; ++i) {
    state.table[i] = state.table[i + 1];
  }
  --state.entryCount;
  std::memset(&state.table[state.entryCount], 0, sizeof(DeviceTableEntry));
  return true;
}

bool deviceTableGetAt(uint32_t index, DeviceTableEntry* out) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  if (index >= state.entryCount) return false;
  if (out != nullptr) *out = state.table[index];
  return true;
}

uint32_t deviceTableCount() {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return 0;
  return state.entryCount;
}

uint32_t deviceTableControllerHandle() {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return 0;
  for (uint32_t i = 0; i < state.entryCount; ++i) {
    if (state.table[i].isController) return state.table[i].handle;
  }
  return 0;
}

void hostAttachedSet(bool attached, uint32_t* changeCount) {
  if (changeCount != nullptr) *changeCount = 0;
  bool changed = false;
  {
    StateGuard guard(kManagerStateTimeoutMs);
    if (!guard.Held()) return;
    if (attached != state.hostAttached) {
      state.hostAttached = attached;
      ++state.hostAttachedChanges;
      changed = true;
    }
    if (changeCount != nullptr) *changeCount = state.hostAttachedChanges;
  }
  if (changed) {
    mgrWake();  // the loop follows the host at once
    mgrStatusChanged();
  }
}

bool hostAttachedGet(uint32_t* changeCount) {
  if (changeCount != nullptr) *changeCount = 0;
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  if (changeCount != nullptr) *changeCount = state.hostAttachedChanges;
  return state.hostAttached;
}

bool managerStateLock(int32_t timeoutMs) NO_THREAD_SAFETY_ANALYSIS {
  return stateLock != nullptr && MutexLock(stateLock, timeoutMs);
}

bool managerStateUnlock() NO_THREAD_SAFETY_ANALYSIS {
  return stateLock != nullptr && MutexUnlock(stateLock);
}

bool sessionFlagGet(bool* flag) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  if (flag != nullptr) *flag = state.sessionOpen;
  return true;
}

bool sessionFlagSet(bool flag) {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  state.sessionOpen = flag;
  return true;
}

// Empties the table in one step; the host session's close-all calls it after
// every entry's stream has been taken out and closed.
bool deviceTableClear() {
  StateGuard guard(kManagerStateTimeoutMs);
  if (!guard.Held()) return false;
  state.entryCount = 0;
  std::memset(state.table, 0, sizeof state.table);
  return true;
}
