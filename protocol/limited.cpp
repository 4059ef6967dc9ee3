// The limiters of the repeating kinds of protocol output, and their summary
// line.
#include "protocol/limited.h"

#include <atomic>

#include "hostlink/hostconnection.h"
#include "framework/gutils.h"

namespace {

struct Kind {
  const char* what;  // plural, as the summary names them
  GRateLimit limit;
};

Kind kinds[] = {
    {"BAD CHECKSUM dumps", GRateLimit(kLimitedPerSecond)},
    {"IGNORED dumps", GRateLimit(kLimitedPerSecond)},
    {"orphaned tunnel packet dumps", GRateLimit(kLimitedPerSecond)},
    {"controller busy notices", GRateLimit(kLimitedPerSecond)},
};

std::atomic<LimitedClock> limitedClock{nullptr};

GRateLimit::Clock::time_point now() {
  const LimitedClock given = limitedClock.load();
  return given != nullptr ? given() : GRateLimit::Clock::now();
}

Kind& kindOf(LimitedKind kind) { return kinds[static_cast<int>(kind)]; }

void summary(const Kind& kind, uint64_t notShown) {
  if (notShown == 0) return;
  ConsolePrintf("Not shown: %llu more %s (at most %u a second).\n",
                static_cast<unsigned long long>(notShown), kind.what,
                static_cast<unsigned>(kind.limit.PerSecond()));
}

// Whether the event may be shown; prints the summary of the gap before it.
bool admit(LimitedKind kind) {
  Kind& k = kindOf(kind);
  uint64_t notShown = 0;
  if (!k.limit.Admit(now(), &notShown)) return false;
  summary(k, notShown);
  return true;
}

}  // namespace

void limitedDumpInput(LimitedKind kind, const uint8_t* bytes, int16_t count, const char* label) {
  if (admit(kind)) hostDumpInput(bytes, count, label);
}

void limitedNotice(LimitedKind kind, const char* text) {
  if (admit(kind)) ConsolePrintf("%s", text);
}

void limitedReportNotShown() {
  for (Kind& kind : kinds) summary(kind, kind.limit.TakeNotShown());
}

void limitedReset() {
  for (Kind& kind : kinds) kind.limit.Reset();
}

void limitedSetClock(LimitedClock given) { limitedClock.store(given); }
