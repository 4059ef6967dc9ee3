// GEvent on the standard library's mutex and condition variable.
#include "framework/gevent.h"

#include <chrono>

void GEvent::Set() {
  bool wake = false;
  {
    GMutexLock lock(mutex_);
    set_ = true;
    wake = waiters_ > 0;
  }
  if (wake) {
    signaled_.notify_one();
  }
}

bool GEvent::Wait(int32_t timeoutMs) {
  GMutexLock lock(mutex_);
  if (!set_) {
    ++waiters_;
    // The predicate runs with mutex_ held (the wait retakes it first).
    const auto isSet = [this]() REQUIRES(mutex_) { return set_; };
    if (timeoutMs < 0) {
      signaled_.wait(lock.Native(), isSet);
    } else {
      signaled_.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs), isSet);
    }
    --waiters_;
  }
  const bool wasSet = set_;
  set_ = false;
  return wasSet;
}

bool GEvent::TryWait() {
  GMutexLock lock(mutex_);
  const bool wasSet = set_;
  set_ = false;
  return wasSet;
}
