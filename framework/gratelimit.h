// GRateLimit: lets at most a fixed number of events of one repeating kind
// (a dump, a trace line) through per second, and counts the ones it holds
// back, so that the caller can say once how many were not shown instead of
// printing them all.
//
// Windows are one second long and start at the first event after the last
// window ended. Thread-safe: each operation takes a small mutex for a few
// instructions.
#pragma once

#include <chrono>
#include <cstdint>

#include "framework/gthreadsafety.h"

class GRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GRateLimit(uint32_t perSecond) : perSecond_(perSecond) {}
  GRateLimit(const GRateLimit&) = delete;
  GRateLimit& operator=(const GRateLimit&) = delete;

  // Whether the event at now may be shown. When it may, *notShown receives
  // the events held back since the last one shown (their summary goes before
  // this event), and the count starts again from 0; otherwise the event is
  // counted and *notShown is 0.
  bool Admit(Clock::time_point now, uint64_t* notShown) EXCLUDES(guard_);
  bool Admit(uint64_t* notShown) EXCLUDES(guard_) { return Admit(Clock::now(), notShown); }
  // The events held back and not yet summarised; the count starts again
  // from 0. For a summary when the events have stopped (a host left, the
  // program ends).
  uint64_t TakeNotShown() EXCLUDES(guard_);
  // Forgets the window and the count (a new run in the same process).
  void Reset() EXCLUDES(guard_);

  uint32_t PerSecond() const { return perSecond_; }

 private:
  const uint32_t perSecond_;
  GMutex guard_;
  bool windowOpen_ GUARDED_BY(guard_) = false;
  Clock::time_point windowStart_ GUARDED_BY(guard_){};
  uint32_t shownInWindow_ GUARDED_BY(guard_) = 0;
  uint64_t notShown_ GUARDED_BY(guard_) = 0;
};
