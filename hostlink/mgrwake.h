// The manager loop's wake-up: whatever gives the loop work sets it, so the
// loop's wait ends at once instead of at its time-out. Set by the receive
// thread (host bytes, a host arriving or leaving), by the user's Connect and
// Disconnect and by the stop request; waited on by the worker thread only.
//
// Host bytes may also be handled at once on the thread that received them:
// while the loop runs, it offers a pass runner that makes one pass when the
// worker is between passes (waiting), so a request is answered without
// waking a second thread.
#pragma once

#include <cstdint>

#include "framework/gthreadsafety.h"

// The loop's pass lock: one pass of the manager loop runs under it, on the
// worker thread or on the receive thread (core/devmgr.h), never two at once.
// What only the loop's pass may touch (the host byte queue, the framer, the
// dispatcher, the Controller, the host session, the application sessions,
// the DAQX stream's open and close) says REQUIRES(mgrPassLock): that is what
// "worker thread only" means in those modules' headers. Taken by the
// manager (core/devmgr) only; everything else just states it.
extern GMutex mgrPassLock;

// Any thread; never blocks.
void mgrWake();
// Worker thread: waits until mgrWake or timeoutMs (negative: no time-out).
// True when woken.
bool mgrWaitForWork(int32_t timeoutMs);

// Makes one loop pass on the calling thread if the loop can take one now;
// true when it did (it wakes the worker itself when work is left over).
// Never blocks on the worker.
using MgrPassRunner = bool (*)();
// Installed by the loop while it runs (null when it ends).
void mgrSetPassRunner(MgrPassRunner runner);
// Host bytes arrived (receive thread): a pass now on this thread when the
// runner can take one, or else the worker's wake-up.
void mgrHostBytesArrived();
