// GEvent on the standard library's mutex and condition variable.
#include "framework/gevent.h"

#include <chrono>

void GEvent::Set() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    wake = waiters_ > 0;
  }
  if (wake) {
    signaled_.notify_one();
  }
}

bool GEvent::Wait(int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!set_) {
    ++waiters_;
    if (timeoutMs < 0) {
      signaled_.wait(lock, [this] { return set_; });
    } else {
      signaled_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
    }
    --waiters_;
  }
  const bool wasSet = set_;
  set_ = false;
  return wasSet;
}

bool GEvent::TryWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool wasSet = set_;
  set_ = false;
  return wasSet;
}
