// GRateLimit on a clock of its own: the times are given, not waited for.
#include "framework/gratelimit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = GRateLimit::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000s;

struct Event {
  Clock::duration at;  // after t0
  bool shown;
  uint64_t notShownBefore;  // summary due before it when shown
};

struct Row {
  const char* name;
  uint32_t perSecond;
  std::vector<Event> events;
  uint64_t leftOver;  // TakeNotShown after the events
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RateLimitTable : public testing::TestWithParam<Row> {};

TEST_P(RateLimitTable, ShowsAtMostTheLimitPerSecondAndCountsTheRest) {
  GRateLimit limit(GetParam().perSecond);
  for (size_t i = 0; i < GetParam().events.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& event = GetParam().events[i];
    uint64_t notShown = 99;
    EXPECT_EQ(limit.Admit(t0 + event.at, &notShown), event.shown);
    EXPECT_EQ(notShown, event.shown ? event.notShownBefore : 0u);
  }
  EXPECT_EQ(limit.TakeNotShown(), GetParam().leftOver);
  EXPECT_EQ(limit.TakeNotShown(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RateLimitTable,
    testing::Values(
        Row{"UnderTheLimitAllShown", 3, {{0ms, true, 0}, {10ms, true, 0}, {20ms, true, 0}}, 0},
        Row{"OverTheLimitCounted",
            2,
            {{0ms, true, 0}, {1ms, true, 0}, {2ms, false, 0}, {3ms, false, 0}, {999ms, false, 0}},
            3},
        // The first event shown in the next window carries the gap's count.
        Row{"NextWindowCarriesTheCount",
            1,
            {{0ms, true, 0}, {500ms, false, 0}, {900ms, false, 0}, {1000ms, true, 2},
             {1001ms, false, 0}},
            1},
        // A window starts at the first event after the last one ended, not on
        // a fixed beat.
        Row{"WindowStartsAtItsFirstEvent",
            1,
            {{0ms, true, 0}, {1500ms, true, 0}, {2400ms, false, 0}, {2500ms, true, 1}},
            0},
        Row{"ZeroShowsNothing", 0, {{0ms, false, 0}, {5s, false, 0}}, 2}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(RateLimitTest, ResetForgetsTheWindowAndTheCount) {
  GRateLimit limit(1);
  uint64_t notShown = 0;
  EXPECT_TRUE(limit.Admit(t0, &notShown));
  EXPECT_FALSE(limit.Admit(t0 + 1ms, &notShown));
  limit.Reset();
  EXPECT_TRUE(limit.Admit(t0 + 2ms, &notShown));
  EXPECT_EQ(notShown, 0u);
}

// From many threads at once, every event is either shown or counted.
TEST(RateLimitTest, EveryEventIsShownOrCountedAcrossThreads) {
  GRateLimit limit(5);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<uint64_t> shown{0};
  std::atomic<uint64_t> summarised{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t notShown = 0;
        if (limit.Admit(&notShown)) ++shown;
        summarised += notShown;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shown + summarised + limit.TakeNotShown(), uint64_t{kThreads * kEach});
  EXPECT_GE(shown.load(), 5u);
}

}  // namespace
