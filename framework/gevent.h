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

class GEvent {
 public:
  GEvent() = default;
  GEvent(const GEvent&) = delete;
  GEvent& operator=(const GEvent&) = delete;

  void Set();
  // Waits until set, or timeoutMs has passed (negative: no time-out). True
  // when the event was set (the signal is consumed), false on the time-out.
  bool Wait(int32_t timeoutMs);
  // Consumes a pending signal without waiting; true when there was one.
  bool TryWait();

  static constexpr int32_t kForever = -1;

 private:
  std::mutex mutex_;
  std::condition_variable signaled_;
  bool set_ = false;   // under mutex_
  int waiters_ = 0;    // under mutex_: Set notifies only when someone waits
};
