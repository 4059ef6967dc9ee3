// The loop's wake-up when host bytes arrive: a pass on the receiving thread
// when the loop's runner takes one, the worker's wake-up otherwise.
#include <gtest/gtest.h>

#include <atomic>

#include "hostlink/mgrwake.h"

namespace {

std::atomic<int> runnerCalls{0};

bool runnerThatRuns() {
  ++runnerCalls;
  return true;
}

bool runnerThatDeclines() {
  ++runnerCalls;
  return false;
}

struct ArrivalCase {
  const char* name;
  MgrPassRunner runner;
  int expectedCalls;
  bool workerWoken;
};

TEST(MgrWake, HostBytesWakeTheWorkerOnlyWhenNoPassWasMadeForThem) {
  const ArrivalCase cases[] = {
      {"no runner (the loop does not run)", nullptr, 0, true},
      {"the runner made a pass", runnerThatRuns, 1, false},
      {"the runner declined (a pass runs, or a request waits)", runnerThatDeclines, 1, true},
  };
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.name);
    while (mgrWaitForWork(0)) {
    }  // no wake-up left over from before
    runnerCalls = 0;
    mgrSetPassRunner(c.runner);
    mgrHostBytesArrived();
    mgrSetPassRunner(nullptr);
    EXPECT_EQ(runnerCalls.load(), c.expectedCalls);
    EXPECT_EQ(mgrWaitForWork(0), c.workerWoken);
  }
}

}  // namespace
