// GPriorityMutex: raises its holder to the mutex's level for the time it is
// held and gives the old level back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "framework/gcircularbuffer.h"
#include "rings/mutex_holder.h"
#include "framework/gthread.h"

namespace {

// Runs body on a fresh thread (whose level starts at 1) and waits for it.
void OnFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

struct LevelRow {
  int32_t startLevel;     // the caller's level before Lock
  int32_t levelWhileHeld;
};

class PriorityMutexLevels : public testing::TestWithParam<LevelRow> {};

TEST_P(PriorityMutexLevels, RaisesWhileHeldAndRestoresAfter) {
  const LevelRow row = GetParam();
  GPriorityMutex mutex(3, "");
  ASSERT_TRUE(mutex.HasMutex());
  std::atomic<int32_t> old{-99};
  std::atomic<int32_t> during{-99};
  std::atomic<int32_t> after{-99};
  std::atomic<bool> locked{false};
  std::atomic<bool> unlocked{false};
  OnFreshThread([&] {
    SetCurrentThreadLevel(row.startLevel);
    int32_t oldPriority = -99;
    locked = mutex.Lock(2000, &oldPriority);
    old = oldPriority;
    during = GetCurrentThreadLevel();
    unlocked = mutex.Unlock(oldPriority);
    after = GetCurrentThreadLevel();
  });
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(unlocked.load());
  EXPECT_EQ(old.load(), row.startLevel);
  EXPECT_EQ(during.load(), row.levelWhileHeld);
  EXPECT_EQ(after.load(), row.startLevel);
}

INSTANTIATE_TEST_SUITE_P(Levels, PriorityMutexLevels,
                         testing::Values(LevelRow{0, 3}, LevelRow{1, 3}, LevelRow{2, 3},
                                         LevelRow{3, 3}, LevelRow{4, 4}),
                         [](const testing::TestParamInfo<LevelRow>& info) {
                           return "FromLevel" + std::to_string(info.param.startLevel);
                         });

TEST(PriorityMutex, TimedOutLockRestoresTheCallersLevel) {
  GPriorityMutex mutex(3, "");
  MutexHolder holder(&mutex);
  ASSERT_TRUE(holder.held());

  std::atomic<bool> taken{true};
  std::atomic<int32_t> old{-99};
  std::atomic<int32_t> after{-99};
  OnFreshThread([&] {
    int32_t oldPriority = -99;
    taken = mutex.Lock(150, &oldPriority);
    old = oldPriority;
    after = GetCurrentThreadLevel();
  });
  holder.Release();

  EXPECT_FALSE(taken.load());
  EXPECT_EQ(old.load(), 1);
  EXPECT_EQ(after.load(), 1) << "a failed wait must not leave the caller raised";

  // Free again: the same caller now gets it.
  std::atomic<bool> retaken{false};
  OnFreshThread([&] {
    int32_t oldPriority = 0;
    retaken = mutex.Lock(2000, &oldPriority);
    if (retaken) mutex.Unlock(oldPriority);
  });
  EXPECT_TRUE(retaken.load());
}

TEST(PriorityMutex, UnlockWithoutHoldingFailsButRestoresTheLevel) {
  GPriorityMutex mutex(3, "");
  std::atomic<bool> released{true};
  std::atomic<int32_t> after{-99};
  testing::internal::CaptureStderr();
  OnFreshThread([&] {
    SetCurrentThreadLevel(3);
    released = mutex.Unlock(2);
    after = GetCurrentThreadLevel();
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(released.load());
  EXPECT_EQ(after.load(), 2);
  EXPECT_NE(err.find(" Attempt unlock FAILED.\n"), std::string::npos) << err;
}

TEST(PriorityMutex, ExcludesASecondThreadUntilUnlocked) {
  GPriorityMutex mutex(3, "");
  int32_t old = 0;
  ASSERT_TRUE(mutex.Lock(2000, &old));
  std::atomic<bool> acquired{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    int32_t otherOld = 0;
    if (mutex.Lock(10000, &otherOld)) {
      acquired = true;
      mutex.Unlock(otherOld);
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load()) << "taken while another thread held it";
  ASSERT_TRUE(mutex.Unlock(old));
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(acquired.load());
}

}  // namespace

namespace {

// A thread that starts at a nice value of its own (a library's thread at
// -10, a thread between two levels) leaves a hold of the lock exactly where
// it was, whether the hold raised it or not.
class PriorityMutexOwnNice : public testing::TestWithParam<int> {};

TEST_P(PriorityMutexOwnNice, HoldLeavesTheThreadsOwnNiceValue) {
  const int ownNice = GetParam();
  if (ownNice < 0 && geteuid() != 0) {
    GTEST_SKIP() << "a negative nice value needs root";
  }
  GPriorityMutex mutex(3, "");
  ASSERT_TRUE(mutex.HasMutex());
  std::atomic<int> during{99};
  std::atomic<int> after{99};
  std::atomic<bool> set{false};
  OnFreshThread([&] {
    const id_t self = static_cast<id_t>(syscall(SYS_gettid));
    set = setpriority(PRIO_PROCESS, self, ownNice) == 0;
    for (int hold = 0; hold < 2; ++hold) {
      int32_t oldPriority = -99;
      if (!mutex.Lock(2000, &oldPriority)) return;
      during = getpriority(PRIO_PROCESS, self);
      mutex.Unlock(oldPriority);
    }
    after = getpriority(PRIO_PROCESS, self);
  });
  ASSERT_TRUE(set.load());
  // Raised to the lock's level only when the thread was below it (which
  // only root may do).
  if (geteuid() == 0) {
    EXPECT_EQ(during.load(), std::min(ownNice, LevelToNice(3))) << ownNice;
  }
  EXPECT_EQ(after.load(), ownNice);
}

INSTANTIATE_TEST_SUITE_P(Nice, PriorityMutexOwnNice, testing::Values(-10, -7, -12, 0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return (info.param < 0 ? std::string("Minus") : std::string("Plus")) +
                                  std::to_string(info.param < 0 ? -info.param : info.param);
                         });

}  // namespace
