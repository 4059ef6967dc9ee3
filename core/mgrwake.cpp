// The manager loop's wake-up event.
#include "core/mgrwake.h"

#include "framework/gevent.h"

namespace {

GEvent wakeEvent;  // static storage: usable before and after the manager runs

}  // namespace

void mgrWake() { wakeEvent.Set(); }

bool mgrWaitForWork(int32_t timeoutMs) { return wakeEvent.Wait(timeoutMs); }
