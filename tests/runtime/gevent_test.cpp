// GEvent: a signal that is kept until a wait takes it, waits that end as
// soon as it is set (from another thread), and time-outs.
#include "framework/gevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(GEventTest, SetBeforeTheWaitIsKeptAndTakenOnce) {
  GEvent event;
  event.Set();
  event.Set();                      // two sets are one signal
  EXPECT_TRUE(event.Wait(GEvent::kForever));
  EXPECT_FALSE(event.Wait(0));      // taken: the next wait times out
  EXPECT_FALSE(event.TryWait());
  event.Set();
  EXPECT_TRUE(event.TryWait());
  EXPECT_FALSE(event.TryWait());
}

TEST(GEventTest, WaitWithoutTimeOutEndsWhenAnotherThreadSets) {
  GEvent event;
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    EXPECT_TRUE(event.Wait(GEvent::kForever));
    woken.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woken.load());  // nothing set yet: still waiting
  event.Set();
  waiter.join();  // would never return without the set
  EXPECT_TRUE(woken.load());
}

TEST(GEventTest, TimedWaitReturnsFalseWhenNothingIsSet) {
  GEvent event;
  EXPECT_FALSE(event.Wait(20));
  event.Set();
  EXPECT_TRUE(event.Wait(20));
}

}  // namespace
