// GRateLimit: fixed one-second windows, a count of what was held back.
#include "framework/gratelimit.h"

// Lets events through against a budget of perSecond_ for each window; the window and the held-back
// count sit under one mutex, and reading the count out also zeroes it, so no event is reported
// twice.
bool GRateLimit::Admit(Clock::time_point now, uint64_t* notShown) {
  GMutexLock lock(guard_);
  if (!windowOpen_ || now - windowStart_ >= std::chrono::seconds(1)) {
    windowOpen_ = true;
    windowStart_ = now;
    shownInWindow_ = 0;
  }
  if (shownInWindow_ >= perSecond_) {
    ++notShown_;
    if (notShown != nullptr) {
      *notShown = 0;
    }
    return false;
  }
  ++shownInWindow_;
  if (notShown != nullptr) {
    *notShown = notShown_;
  }
  // Zeroed even when notShown is null; such a caller gives up the count.
  notShown_ = 0;
  return true;
}

uint64_t GRateLimit::TakeNotShown() {
  GMutexLock lock(guard_);
  const uint64_t taken = notShown_;
  notShown_ = 0;
  return taken;
}

void GRateLimit::Reset() {
  GMutexLock lock(guard_);
  windowOpen_ = false;
  shownInWindow_ = 0;
  notShown_ = 0;
}
