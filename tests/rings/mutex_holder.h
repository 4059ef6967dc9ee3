// Holds a GPriorityMutex on another thread from construction until Release()
// or destruction, so a test can show what a waiter sees.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/gcircularbuffer.h"

class MutexHolder {
 public:
  // Returns once the other thread holds the mutex, or after about 5 s
  // (held() then says false).
  explicit MutexHolder(GPriorityMutex* mutex)
      : thread_([this, mutex] {
          int32_t old = 0;
          if (!mutex->Lock(2000, &old)) return;
          held_ = true;
          while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          mutex->Unlock(old);
        }) {
    for (int i = 0; i < 1000 && !held_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~MutexHolder() { Release(); }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  bool held() const { return held_.load(); }
  // Lets go of the mutex and waits for the thread.
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};
