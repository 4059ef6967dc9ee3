// GEvent: an auto-reset event. Set wakes a waiter, or, when none waits, makes
// the next Wait return at once; a Wait that returns true has consumed the
// signal. Any thread may Set; one thread at a time is expected to Wait.
//
// This is how the system's waits end as soon as there is work: the manager
// loop, the drain thread and the receive thread sleep on one with an upper
// bound, or with none when nothing can change without being woken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "framework/gthreadsafety.h"

class GEvent {
 public:
  GEvent() = default;
  GEvent(const GEvent&) = delete;
  GEvent& operator=(const GEvent&) = delete;

  void Set() EXCLUDES(mutex_);
  // Waits until set, or timeoutMs has passed (negative: no time-out). True
  // when the event was set (the signal is consumed), false on the time-out.
  bool Wait(int32_t timeoutMs) EXCLUDES(mutex_);
  // Consumes a pending signal without waiting; true when there was one.
  bool TryWait() EXCLUDES(mutex_);

  static constexpr int32_t kForever = -1;

 private:
  GMutex mutex_;
  std::condition_variable signaled_;
  bool set_ GUARDED_BY(mutex_) = false;
  int waiters_ GUARDED_BY(mutex_) = 0;  // Set notifies only when someone waits
};
