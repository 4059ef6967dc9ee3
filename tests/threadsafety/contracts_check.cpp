// The lock contracts as clang's thread-safety analysis must see them,
// compiled with -Xclang -verify: every line marked with the warning it
// expects must draw exactly that one, and no other line may draw any. If the attribute
// macros stopped reaching clang, or a lock type stopped telling it what it
// does, `make thread-safety` would pass whatever the code does; this fails.
#include <condition_variable>

#include "framework/gthreadsafety.h"
#include "hostlink/managerstate.h"
#include "hostlink/mgrwake.h"
#include "protocol/framer.h"

namespace {

GMutex guard;
int guarded GUARDED_BY(guard) = 0;
GRecursiveMutex recursiveGuard;
int recursiveGuarded GUARDED_BY(recursiveGuard) = 0;
std::condition_variable changed;

void needsGuard() REQUIRES(guard) { ++guarded; }

// ---- GMutexLock: held for its scope, let go and taken again midway --------
int scopedRead() {
  GMutexLock lock(guard);
  return guarded;
}
int unlockedRead() {
  return guarded;  // expected-warning {{reading variable 'guarded' requires holding mutex 'guard'}}
}
void unlockedWrite() {
  guarded = 1;  // expected-warning {{writing variable 'guarded' requires holding mutex 'guard' exclusively}}
}
void readAfterUnlock() {
  GMutexLock lock(guard);
  lock.Unlock();
  guarded = 2;  // expected-warning {{writing variable 'guarded' requires holding mutex 'guard' exclusively}}
  lock.Lock();
  guarded = 3;
}
void waitWithPredicate() {
  GMutexLock lock(guard);
  changed.wait(lock.Native(), []() REQUIRES(guard) { return guarded != 0; });
  guarded = 0;
}
void callsWithout() {
  needsGuard();  // expected-warning {{calling function 'needsGuard' requires holding mutex 'guard' exclusively}}
}
void callsWith() {
  GMutexLock lock(guard);
  needsGuard();
}

// ---- GMutexTryLock: only where Held() said true ---------------------------
int tryLockChecked() {
  GMutexTryLock lock(guard);
  if (!lock.Held()) return -1;
  return guarded;
}
void tryLockInIf() {
  GMutexTryLock lock(guard);
  if (lock.Held()) guarded = 4;
}
int tryLockUnchecked() {
  GMutexTryLock lock(guard);
  return guarded;  // expected-warning {{reading variable 'guarded' requires holding mutex 'guard'}}
}

// ---- GRecursiveMutex --------------------------------------------------------
void recursiveScoped() {
  GRecursiveMutexLock lock(recursiveGuard);
  recursiveGuarded = 1;
}
void recursiveUnlocked() {
  recursiveGuarded = 2;  // expected-warning {{writing variable 'recursiveGuarded' requires holding mutex 'recursiveGuard' exclusively}}
}

// ---- The manager state lock: a take that may time out ---------------------
void stateHeldAndGivenBack() {
  if (!managerStateLock(kManagerStateTimeoutMs)) return;
  managerStateUnlock();
}
void stateNotGivenBack() {
  if (!managerStateLock(kManagerStateTimeoutMs)) return;  // expected-note {{mutex acquired here}}
}  // expected-warning {{mutex 'managerStateMutex' is not held on every path through here}}
void stateGivenBackUntaken() {
  managerStateLock(kManagerStateTimeoutMs);
  managerStateUnlock();  // expected-warning {{releasing mutex 'managerStateMutex' that was not held}}
}

// ---- The loop's pass lock: "worker thread only" ---------------------------
void passOutsideTheLoop() {
  framerPoll();  // expected-warning {{calling function 'framerPoll' requires holding mutex 'mgrPassLock' exclusively}}
}
void passUnderTheLock() {
  GMutexLock pass(mgrPassLock);
  framerPoll();
}

}  // namespace

// Keeps every case above in the program, so none is dropped unanalysed.
int contractCases() {
  unlockedWrite();
  readAfterUnlock();
  waitWithPredicate();
  callsWithout();
  callsWith();
  tryLockInIf();
  recursiveScoped();
  recursiveUnlocked();
  stateHeldAndGivenBack();
  stateNotGivenBack();
  stateGivenBackUntaken();
  passOutsideTheLoop();
  passUnderTheLock();
  return scopedRead() + unlockedRead() + tryLockChecked() + tryLockUnchecked();
}
