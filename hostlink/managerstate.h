// Shared manager state: the device table, the host attached state with its
// change count and the host session flag, guarded by one unnamed recursive
// lock taken with a 1000 ms time-out. Every operation copies in or out; a
// lock not taken in time gives the failure result shown and changes nothing.
//
// Threads: worker (table, session), socket receive thread (hostAttachedSet),
// device library threads (read callbacks: find / replace), dialog
// (hostAttachedGet).
#pragma once

#include <cstdint>

#include "framework/gthreadsafety.h"

// Writes a tunnel packet's inner bytes to an endpoint; returns the library's
// status (0 = written).
using TunnelWriteFunction = int32_t (*)(const uint8_t* bytes, int32_t count, uint32_t context);

struct DeviceTableEntry {
  uint32_t handle;                    // chosen by the host; unique in the table
  uint8_t isController;               // set only in the Controller's entry
  uint8_t responseSeen;               // 8-byte-report children: a response was seen
  int32_t deviceType;                 // 5 for the Controller; library type of a child
  TunnelWriteFunction writeFunction;  // null for the Controller
  uint32_t writeContext;              // the child's open library stream; 0 for the Controller
  uint8_t sequence;                   // next tunnel packet's sequence number to the host
  uint32_t sizeWarningGiven;          // a wrong-size read was reported once
};

constexpr uint32_t kDeviceTableSize = 10;
constexpr int32_t kManagerStateTimeoutMs = 1000;

bool sharedStateInit();                                      // always true
bool deviceTableAdd(const DeviceTableEntry& entry);          // false: present, full or lock
bool deviceTableFind(uint32_t handle, DeviceTableEntry* out);
bool deviceTableReplace(const DeviceTableEntry& entry);      // false: not present or lock
bool deviceTableRemove(uint32_t handle);
bool deviceTableGetAt(uint32_t index, DeviceTableEntry* out);
uint32_t deviceTableCount();                                 // 0 on lock failure
uint32_t deviceTableControllerHandle();                      // 0 when none
// changeCount receives the count after the call (0 on lock failure).
void hostAttachedSet(bool state, uint32_t* changeCount);
// The attached state (false on lock failure); changeCount receives the count.
bool hostAttachedGet(uint32_t* changeCount);

// The manager state lock as the thread-safety analysis knows it: a name
// only, holding nothing at run time (the lock is a recursive OS mutex inside
// managerstate.cpp). The analysis can say neither "recursive" nor "may time
// out", so: a take is a try-lock (the code it guards goes where the take
// said true), and the table operations above, which a holder may call (they
// take the lock again inside), state neither REQUIRES nor EXCLUDES: a hold
// around them goes unchecked.
class CAPABILITY("mutex") ManagerStateMutex {};
extern ManagerStateMutex managerStateMutex;

// Holds the lock across several operations, so that they see one moment's
// state: true when taken within timeoutMs; managerStateUnlock gives it back.
bool managerStateLock(int32_t timeoutMs) TRY_ACQUIRE(true, managerStateMutex);
bool managerStateUnlock() RELEASE(managerStateMutex);

// The host session flag, for the host session operations only (hostsession).
bool sessionFlagGet(bool* flag);  // false when the lock was not taken
bool sessionFlagSet(bool flag);   // false when the lock was not taken

// Empties the device table in one step (the host session's close-all, after
// each entry's stream has been closed). False when the lock was not taken.
bool deviceTableClear();
