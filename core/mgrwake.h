// The manager loop's wake-up: whatever gives the loop work sets it, so the
// loop's wait ends at once instead of at its time-out. Set by the receive
// thread (host bytes, a host arriving or leaving), by the user's Connect and
// Disconnect and by the stop request; waited on by the worker thread only.
#pragma once

#include <cstdint>

// Any thread; never blocks.
void mgrWake();
// Worker thread: waits until mgrWake or timeoutMs (negative: no time-out).
// True when woken.
bool mgrWaitForWork(int32_t timeoutMs);
