// The manager loop's wake-up event and its pass runner.
#include "hostlink/mgrwake.h"

#include <atomic>

#include "framework/gevent.h"

GMutex mgrPassLock;

namespace {

GEvent wakeEvent;  // static storage: usable before and after the manager runs
std::atomic<MgrPassRunner> passRunner{nullptr};

}  // namespace

void mgrWake() { wakeEvent.Set(); }

bool mgrWaitForWork(int32_t timeoutMs) { return wakeEvent.Wait(timeoutMs); }

void mgrSetPassRunner(MgrPassRunner runner) { passRunner.store(runner); }

void mgrHostBytesArrived() {
  const MgrPassRunner runner = passRunner.load();
  if (runner == nullptr || !runner()) {
    mgrWake();  // the worker's pass picks the bytes up
  }
}
