#include "headlessrun.h"

#include <errno.h>
#include <poll.h>

#include "core/devmgr.h"
#include "framework/gthread.h"
#include "terminationsignals.h"

namespace {
// How often the loop looks whether the manager's start-up failed, until the
// start-up is decided (milliseconds).
constexpr int kStartFailedPollMs = 100;
}  // namespace

void HeadlessRun() {
  GLiteThread worker(mgrThreadEntry, mgrStop, nullptr);
  worker.Start(kWorkerLevel);
  bool startDecided = false;
  for (;;) {
    if (!startDecided) {
      if (mgrStartFailed()) {
        break;
      }
      startDecided = mgrLoopPasses() > 0 || mgrFinished();
    }
    pollfd signals = {TerminationSignalsReadFd(), POLLIN, 0};
    const int ready = poll(&signals, signals.fd >= 0 ? 1 : 0,
                           startDecided ? -1 : kStartFailedPollMs);
    if (ready < 0 && errno != EINTR) {
      break;  // cannot wait: end the run rather than spin
    }
    if (ready > 0 && TerminationSignalsTake() != 0) {
      break;
    }
  }
  // The worker's destructor asks the manager to stop and waits for it.
}
