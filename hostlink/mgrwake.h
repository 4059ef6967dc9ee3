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
