// The run without a window: the manager on its worker thread, and this
// thread waiting in poll on the termination signals' pipe. No toolkit, no
// timer once the start-up is decided: an idle bridge does not wake.
#pragma once

#include <cstdint>

// Priority level of the manager's worker thread (headless and windowed).
constexpr int32_t kWorkerLevel = 3;

// Starts the manager's worker thread and returns after it has shut down,
// which it is asked to do on SIGINT, SIGTERM or SIGHUP, or at once when its
// start-up failed (nobody could end a bridge that serves nothing). Main
// thread; TerminationSignalsInstall must have run (without the pipe only a
// failed start-up ends the run).
void HeadlessRun();
