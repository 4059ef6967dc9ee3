// Keep-awake for the fuzz build: records the request in process instead of
// asking the system, so a run never takes a system-wide inhibitor lock and
// the targets can check that a request is held exactly while DAQX is open.
#include <atomic>

#include "device/keepawake.h"

namespace {

std::atomic<bool> held{false};  // a request is held

}  // namespace

bool keepAwakeRequest() {
  held.store(true);
  return true;
}

void keepAwakeRelease() { held.store(false); }

bool keepAwakeHeld() { return held.load(); }
