// The discarded host bytes' count and its once-a-second line.
#include "protocol/discarded.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "framework/gstringutils.h"
#include "framework/gutils.h"

namespace {

// Adds up discarded bytes and turns them into trace lines. discardedAdd and discardedReportDue ask
// due() before calling report(), which zeroes the count and restarts the interval;
// discardedReportNow skips due(), yet its line also delays the next.
const char kModule[] = "discarded";

constexpr std::chrono::milliseconds kReportInterval{1000};

using Clock = GRateLimit::Clock;

struct DiscardedState {
  uint64_t unreported = 0;    // bytes since the last line
  bool reportedOnce = false;  // lastReport is valid
  Clock::time_point lastReport{};
};

DiscardedState discarded GUARDED_BY(mgrPassLock);
// discardedSetClock requires no lock, so this pointer is atomic instead of guarded like the count.
std::atomic<DiscardedClock> discardedClock{nullptr};

Clock::time_point now() {
  const DiscardedClock given = discardedClock.load();
  return given != nullptr ? given() : Clock::now();
}

void report(Clock::time_point at) REQUIRES(mgrPassLock) {
  TraceString(10,
              "Discarded " + CountOf(discarded.unreported, "host byte", "host bytes") +
                  " that did not frame (bad checksum or length).",
              kModule, __LINE__, OutputPriority::kWarning);
  discarded.unreported = 0;
  discarded.reportedOnce = true;
  discarded.lastReport = at;
}

bool due(Clock::time_point at) REQUIRES(mgrPassLock) {
  // Without the flag, a clock still within a second of its epoch would hold back the first line.
  return !discarded.reportedOnce || at - discarded.lastReport >= kReportInterval;
}

}  // namespace

void discardedAdd(uint32_t bytes) {
  if (bytes == 0) return;
  discarded.unreported += bytes;
  const Clock::time_point at = now();
  if (due(at)) report(at);
}

int32_t discardedReportDue() {
  if (discarded.unreported == 0) return -1;
  const Clock::time_point at = now();
  if (due(at)) {
    report(at);
    return -1;
  }
  // Rounded up so the wait cannot end early: 999.4 ms after the last line, 0.6 ms remains and 1 is
  // returned, not 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(discarded.lastReport +
                                                                 kReportInterval - at);
  return static_cast<int32_t>(left.count());
}

void discardedReportNow() {
  if (discarded.unreported != 0) report(now());
}

// Clearing reportedOnce lets the next discard be reported at once.
void discardedReset() { discarded = DiscardedState(); }

void discardedSetClock(DiscardedClock clock) { discardedClock.store(clock); }
