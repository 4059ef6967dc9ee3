// Priority levels, GThread and GLiteThread.
#include "framework/gthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "framework/gutils.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHangLimit = std::chrono::seconds(5);

int NiceOfCallingThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Level 0 (nice 5) can always be applied unless the tests already run at a
// higher nice value.
#define SKIP_IF_ALREADY_NICER_THAN_LEVEL_0()                  \
  if (NiceOfCallingThread() > 5) {                            \
    GTEST_SKIP() << "tests run at a nice value above 5";      \
  }

// Waits (bounded) until condition() holds; true when it did.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = Clock::now() + kHangLimit;
  while (!condition() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

bool WaitFor(const std::atomic<bool>& flag) {
  return WaitFor([&flag] { return flag.load(); });
}

// ---- Levels -----------------------------------------------------------------

TEST(PriorityTest, LevelTable) {
  struct Row {
    int32_t level;
    int32_t osPriority;
    int32_t nice;
  };
  for (const Row& row : {Row{0, -1, 5}, Row{1, 0, 0}, Row{2, 1, -5}, Row{3, 2, -10}, Row{4, 15, -15}}) {
    EXPECT_EQ(LevelToOsPriority(row.level), row.osPriority) << row.level;
    EXPECT_EQ(LevelToNice(row.level), row.nice) << row.level;
    EXPECT_EQ(OsPriorityToLevel(row.osPriority), row.level) << row.level;
  }
}

TEST(PriorityTest, ReadBackMapping) {
  struct Row {
    int32_t osPriority;
    int32_t level;
  };
  for (const Row& row : {Row{INT32_MAX, 0}, Row{INT32_MAX - 1, 4}, Row{15, 4}, Row{100, 4},
                         Row{14, 3}, Row{5, 3}, Row{2, 3}, Row{1, 2}, Row{0, 1}, Row{-1, 0},
                         Row{-15, 0}, Row{INT32_MIN, 0}}) {
    EXPECT_EQ(OsPriorityToLevel(row.osPriority), row.level) << row.osPriority;
  }
}

TEST(PriorityTest, LevelOutsideTheScaleIsReported) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(LevelToOsPriority(5), 0);
  EXPECT_EQ(LevelToNice(-1), 0);
  EXPECT_EQ(SetCurrentThreadLevel(7), -1);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Assertion failed: gthread("), std::string::npos) << out;
  EXPECT_NE(out.find("Assertion failed: gthread_posix("), std::string::npos) << out;
  EXPECT_EQ(GetCurrentThreadLevel(), 1);
}

// Each row runs on a fresh thread, so the nice values never leak between rows.
TEST(PriorityTest, LevelIsReadBackAndAppliedAsNice) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  for (int32_t level = 0; level <= 4; ++level) {
    std::thread([level] {
      EXPECT_EQ(GetCurrentThreadLevel(), 1);  // never set on this thread
      const int32_t result = SetCurrentThreadLevel(level);
      EXPECT_EQ(GetCurrentThreadLevel(), level);
      const int nice = NiceOfCallingThread();
      if (result == 0) {
        EXPECT_EQ(nice, LevelToNice(level)) << level;
      } else {
        // Refused (an unprivileged process lowering its nice value): the
        // thread keeps its nice value and the caller goes on.
        EXPECT_EQ(result, -1);
        EXPECT_GT(LevelToNice(level), nice) << level;
      }
      if (level == 0) {
        EXPECT_EQ(result, 0);  // raising the nice value is always allowed
        EXPECT_EQ(nice, 5);
      }
    }).join();
  }
}

// Without privileges a thread may raise its nice value but not lower it again:
// the refusal is returned, the level is still recorded, nothing else fails.
TEST(PriorityTest, UnprivilegedRefusalIsRecordedAndNotFatal) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (getuid() == 0 && setuid(65534) != 0) {
      _exit(2);
    }
    if (SetCurrentThreadLevel(0) != 0 || NiceOfCallingThread() != 5) {
      _exit(3);
    }
    if (SetCurrentThreadLevel(3) != -1 || GetCurrentThreadLevel() != 3) {
      _exit(4);
    }
    if (NiceOfCallingThread() != 5) {
      _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A new thread starts at the nice value it inherited, and its level says so;
// what it sets stays its own.
TEST(PriorityTest, LevelIsPerThreadAndStartsFromTheInheritedNice) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  std::thread([] {
    if (SetCurrentThreadLevel(4) != 0) {
      return;  // unprivileged: covered by the refusal test
    }
    std::thread([] {
      EXPECT_EQ(NiceOfCallingThread(), LevelToNice(4));
      EXPECT_EQ(GetCurrentThreadLevel(), 4);
      SetCurrentThreadLevel(1);
      EXPECT_EQ(GetCurrentThreadLevel(), 1);
    }).join();
    EXPECT_EQ(GetCurrentThreadLevel(), 4);
    EXPECT_EQ(NiceOfCallingThread(), LevelToNice(4));
  }).join();
}

TEST(ThreadYieldTest, Sleeps10Ms) {
  const auto before = Clock::now();
  ThreadYield();
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(10));
}

// ---- GThread ----------------------------------------------------------------

struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> starts{0};
  std::atomic<int> finishes{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> inWork{false};
  std::atomic<int> level{-1};
  std::atomic<int> nice{99};
  int32_t result = 0;      // what work returns; read-only once started
  int32_t startResult = 1;
  int32_t finishResult = 1;
  int workSleepMs = 0;
};

int32_t ProbeWork(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  probe->inWork.store(true);
  probe->level.store(GetCurrentThreadLevel());
  probe->nice.store(NiceOfCallingThread());
  probe->calls.fetch_add(1);
  if (probe->workSleepMs > 0) {
    SleepMs(probe->workSleepMs);
  }
  probe->inWork.store(false);
  return probe->result;
}

int32_t ProbeStart(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  probe->starts.fetch_add(1);
  return probe->startResult;
}

int32_t ProbeFinish(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  probe->finishes.fetch_add(1);
  probe->finished.store(true);
  return probe->finishResult;
}

TEST(GThreadTest, WorkReturningMinusOneRunsOnceAndEnds) {
  Probe probe;
  probe.result = -1;
  auto thread = std::make_unique<GThread>(&ProbeWork, &ProbeStart, &ProbeFinish, &probe, false);
  ASSERT_TRUE(thread->Start(1));
  ASSERT_TRUE(WaitFor(probe.finished));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(probe.starts.load(), 1);
  EXPECT_EQ(probe.finishes.load(), 1);
  const auto before = Clock::now();
  thread.reset();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));  // the run had already ended
}

TEST(GThreadTest, OnceRunsWorkExactlyOnceWhateverItReturns) {
  for (const int32_t result : {0, 1, -1, 42}) {
    Probe probe;
    probe.result = result;
    {
      GThread thread(&ProbeWork, nullptr, &ProbeFinish, &probe, true);
      ASSERT_TRUE(thread.Start(1));
      ASSERT_TRUE(WaitFor(probe.finished));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(probe.calls.load(), 1) << result;
  }
}

TEST(GThreadTest, RepeatsWorkUntilDestroyedAndWaitsForTheRunningCall) {
  Probe probe;
  probe.workSleepMs = 60;
  auto thread = std::make_unique<GThread>(&ProbeWork, nullptr, &ProbeFinish, &probe, false);
  ASSERT_TRUE(thread->Start(1));
  const auto deadline = Clock::now() + kHangLimit;
  while (probe.calls.load() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(probe.calls.load(), 3);
  const auto before = Clock::now();
  thread.reset();
  EXPECT_LT(Clock::now() - before, kHangLimit);
  // The destructor returned only after the loop and the finish function ended.
  EXPECT_FALSE(probe.inWork.load());
  EXPECT_TRUE(probe.finished.load());
  const int calls = probe.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(probe.calls.load(), calls);
}

TEST(GThreadTest, PausesAtLeast40MsBetweenCalls) {
  Probe probe;
  auto thread = std::make_unique<GThread>(&ProbeWork, nullptr, nullptr, &probe, false);
  const auto before = Clock::now();
  ASSERT_TRUE(thread->Start(1));
  while (probe.calls.load() < 3 && Clock::now() - before < kHangLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto elapsed = Clock::now() - before;
  thread.reset();
  EXPECT_GE(elapsed, std::chrono::milliseconds(80));  // two pauses of 10 + 30 ms
}

// kGThreadWaitForWake: the thread waits, with no time-out, until Wake; the
// destructor's stop wakes it too.
TEST(GThreadTest, WaitForWakeSleepsUntilWoken) {
  Probe probe;
  probe.result = kGThreadWaitForWake;
  auto thread = std::make_unique<GThread>(&ProbeWork, nullptr, &ProbeFinish, &probe, false);
  ASSERT_TRUE(thread->Start(1));
  ASSERT_TRUE(WaitFor([&] { return probe.calls.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // many pauses' worth
  EXPECT_EQ(probe.calls.load(), 1);
  thread->Wake();
  ASSERT_TRUE(WaitFor([&] { return probe.calls.load() == 2; }));
  thread.reset();  // returns: the stop woke the waiting thread
  EXPECT_TRUE(probe.finished.load());
  EXPECT_EQ(probe.calls.load(), 2);
}

// kGThreadAgain: work is called again without a pause until it says
// otherwise; a Wake during work ends the next pause early.
TEST(GThreadTest, AgainCallsWorkAgainAtOnce) {
  struct Countdown {
    std::atomic<int> calls{0};
    std::atomic<int> left{5};
  } countdown;
  auto work = [](void* argument) -> int32_t {
    auto* c = static_cast<Countdown*>(argument);
    c->calls.fetch_add(1);
    return c->left.fetch_sub(1) > 1 ? kGThreadAgain : kGThreadWaitForWake;
  };
  GThread thread(work, nullptr, nullptr, &countdown, false);
  ASSERT_TRUE(thread.Start(1));
  ASSERT_TRUE(WaitFor([&] { return countdown.calls.load() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(countdown.calls.load(), 5);  // then it waits for a wake
}

TEST(GThreadTest, FailedStartFunctionSkipsWorkAndFinish) {
  Probe probe;
  probe.startResult = 0;
  testing::internal::CaptureStderr();
  {
    GThread thread(&ProbeWork, &ProbeStart, &ProbeFinish, &probe, false);
    ASSERT_TRUE(thread.Start(1));
    const auto deadline = Clock::now() + kHangLimit;
    while (probe.starts.load() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.starts.load(), 1);
  EXPECT_EQ(probe.calls.load(), 0);
  EXPECT_EQ(probe.finishes.load(), 0);
  EXPECT_EQ(out.rfind("Assertion failed: gthread(", 0), 0u) << out;
}

TEST(GThreadTest, FailedFinishFunctionIsReported) {
  Probe probe;
  probe.result = -1;
  probe.finishResult = 0;
  testing::internal::CaptureStderr();
  {
    GThread thread(&ProbeWork, nullptr, &ProbeFinish, &probe, false);
    ASSERT_TRUE(thread.Start(1));
    ASSERT_TRUE(WaitFor(probe.finished));
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(out.rfind("Assertion failed: gthread(", 0), 0u) << out;
}

TEST(GThreadTest, NeverStartedThreadIsDestroyedAtOnce) {
  Probe probe;
  auto result = std::async(std::launch::async, [&probe] {
    GThread thread(&ProbeWork, nullptr, nullptr, &probe, false);
  });
  EXPECT_EQ(result.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(probe.calls.load(), 0);
}

TEST(GThreadTest, StartAppliesTheLevelOnTheNewThread) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  Probe probe;
  probe.result = -1;
  {
    GThread thread(&ProbeWork, nullptr, &ProbeFinish, &probe, false);
    ASSERT_TRUE(thread.Start(0));
    EXPECT_EQ(thread.GetLevel(), 0);
    ASSERT_TRUE(WaitFor(probe.finished));
  }
  EXPECT_EQ(probe.level.load(), 0);
  EXPECT_EQ(probe.nice.load(), 5);
  EXPECT_EQ(GetCurrentThreadLevel(), 1);  // the starting thread is untouched
}

// The stack a thread object asks for is the one its thread gets; 0 keeps
// the system's default for new threads. The C library may hand a thread a
// cached stack somewhat larger than asked (never four times as large), so a
// small request shows as less than the default, a large one as at least
// what was asked.
TEST(GThreadTest, StartGivesTheThreadTheStackSizeAskedFor) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  size_t defaultBytes = 0;
  pthread_attr_getstacksize(&defaults, &defaultBytes);
  pthread_attr_destroy(&defaults);
  ASSERT_GE(defaultBytes, 1024u * 1024u);
  struct Row {
    size_t asked;
    size_t atLeast;
    size_t below;  // 0: no upper bound
  };
  const size_t small = defaultBytes / 8;
  for (const Row& row : {Row{0, defaultBytes, 0}, Row{small, small, defaultBytes},
                         Row{defaultBytes * 2, defaultBytes * 2, 0}}) {
    std::atomic<size_t> stackBytes{0};
    auto work = [](void* argument) -> int32_t {
      pthread_attr_t attributes;
      size_t bytes = 1;
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &bytes);
        pthread_attr_destroy(&attributes);
      }
      static_cast<std::atomic<size_t>*>(argument)->store(bytes);
      return 0;
    };
    {
      GThread thread(work, nullptr, nullptr, &stackBytes, true);
      ASSERT_TRUE(thread.Start(1, row.asked));
      ASSERT_TRUE(WaitFor([&] { return stackBytes.load() != 0; })) << row.asked;
    }
    EXPECT_GE(stackBytes.load(), row.atLeast) << row.asked;
    if (row.below != 0) {
      EXPECT_LT(stackBytes.load(), row.below) << row.asked;
    }
  }
}

// A GThread that says on which thread it was destroyed.
class ObservedThread : public GThread {
 public:
  ObservedThread(GThreadFunction work, void* argument, std::atomic<pid_t>* destroyedOn)
      : GThread(work, nullptr, nullptr, argument, true), destroyedOn_(destroyedOn) {}
  ~ObservedThread() override { destroyedOn_->store(gettid()); }

 private:
  std::atomic<pid_t>* destroyedOn_;
};

// Work that runs until its gate opens, saying on which thread it runs.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<pid_t> workTid{0};
};

int32_t WaitAtGate(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->workTid.store(gettid());
  const auto deadline = Clock::now() + kHangLimit * 2;
  while (!gate->open.load() && Clock::now() < deadline) {
    SleepMs(2);
  }
  return 0;
}

// LetGo never waits: an object whose run still goes on is destroyed by its
// own thread when the run ends; one with no run going on (ended, or never
// started) is destroyed at once by the caller. Under the sanitizers this
// also shows that nothing is touched after the destruction and that the
// thread's record is freed.
TEST(GThreadTest, LetGoLeavesTheObjectToItsRunningThread) {
  enum class When { kRunGoesOn, kRunEnded, kNeverStarted };
  for (const When when : {When::kRunGoesOn, When::kRunEnded, When::kNeverStarted}) {
    const int row = static_cast<int>(when);
    Gate gate;
    gate.open.store(when != When::kRunGoesOn);
    std::atomic<pid_t> destroyedOn{0};
    auto* thread = new ObservedThread(&WaitAtGate, &gate, &destroyedOn);
    if (when != When::kNeverStarted) {
      ASSERT_TRUE(thread->Start(1)) << row;
      ASSERT_TRUE(WaitFor([&] { return gate.workTid.load() != 0; })) << row;
    }
    if (when == When::kRunEnded) {
      // The thread is gone from the process once its run has ended for good.
      const std::string task = "/proc/self/task/" + std::to_string(gate.workTid.load());
      ASSERT_TRUE(WaitFor([&] { return access(task.c_str(), F_OK) != 0; })) << row;
    }
    thread->LetGo();  // a wait for the gate here would hang until the deadline
    if (when == When::kRunGoesOn) {
      EXPECT_EQ(destroyedOn.load(), 0) << row;  // the run still goes on
      gate.open.store(true);
      ASSERT_TRUE(WaitFor([&] { return destroyedOn.load() != 0; })) << row;
      EXPECT_EQ(destroyedOn.load(), gate.workTid.load()) << row;
    } else {
      EXPECT_EQ(destroyedOn.load(), gettid()) << row;
    }
  }
}

// ---- GLiteThread ------------------------------------------------------------

struct LiteProbe {
  std::atomic<bool> stopRequested{false};
  std::atomic<int> stopCalls{0};
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::atomic<int> level{-1};
  std::atomic<int> nice{99};
};

int32_t LiteWork(void* argument) {
  LiteProbe* probe = static_cast<LiteProbe*>(argument);
  probe->level.store(GetCurrentThreadLevel());
  probe->nice.store(NiceOfCallingThread());
  probe->started.store(true);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!probe->stopRequested.load() && Clock::now() < deadline) {
    SleepMs(5);
  }
  SleepMs(50);  // work takes a while to wind down after the request
  probe->returned.store(true);
  return 0;
}

void LiteStop(void* argument) {
  LiteProbe* probe = static_cast<LiteProbe*>(argument);
  probe->stopCalls.fetch_add(1);
  probe->stopRequested.store(true);
}

TEST(GLiteThreadTest, DestructorAsksWorkToReturnAndWaitsForIt) {
  LiteProbe probe;
  auto thread = std::make_unique<GLiteThread>(&LiteWork, &LiteStop, &probe);
  ASSERT_TRUE(thread->Start(1));
  ASSERT_TRUE(WaitFor(probe.started));
  EXPECT_FALSE(probe.returned.load());
  const auto before = Clock::now();
  thread.reset();
  EXPECT_LT(Clock::now() - before, kHangLimit);
  EXPECT_EQ(probe.stopCalls.load(), 1);
  EXPECT_TRUE(probe.returned.load());
}

TEST(GLiteThreadTest, DestroyedRightAfterStartStillWaitsForWork) {
  for (int round = 0; round < 5; ++round) {
    LiteProbe probe;
    {
      GLiteThread thread(&LiteWork, &LiteStop, &probe);
      ASSERT_TRUE(thread.Start(1));
    }
    EXPECT_TRUE(probe.started.load()) << round;
    EXPECT_TRUE(probe.returned.load()) << round;
  }
}

TEST(GLiteThreadTest, StartAppliesTheLevelOnTheNewThread) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  LiteProbe probe;
  {
    GLiteThread thread(&LiteWork, &LiteStop, &probe);
    ASSERT_TRUE(thread.Start(0));
    EXPECT_EQ(thread.GetLevel(), 0);
    ASSERT_TRUE(WaitFor(probe.started));
  }
  EXPECT_EQ(probe.level.load(), 0);
  EXPECT_EQ(probe.nice.load(), 5);
}

TEST(GLiteThreadTest, SetLevelOnAStartedThreadAppliesThroughItsId) {
  SKIP_IF_ALREADY_NICER_THAN_LEVEL_0();
  LiteProbe probe;
  GLiteThread thread(&LiteWork, &LiteStop, &probe);
  ASSERT_TRUE(thread.Start(1));
  ASSERT_TRUE(WaitFor(probe.started));
  EXPECT_TRUE(thread.SetLevel(0));  // raising the nice value is always allowed
  EXPECT_EQ(thread.GetLevel(), 0);
}

TEST(GLiteThreadTest, NeverStartedThreadCallsStopAndReturns) {
  LiteProbe probe;
  auto result = std::async(std::launch::async, [&probe] {
    GLiteThread thread(&LiteWork, &LiteStop, &probe);
  });
  EXPECT_EQ(result.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(probe.stopCalls.load(), 1);
  EXPECT_FALSE(probe.started.load());
}

TEST(GLiteThreadTest, NoWorkAndNoStopRequest) {
  auto result = std::async(std::launch::async, [] {
    GLiteThread thread(nullptr, nullptr, nullptr);
    EXPECT_TRUE(thread.Start(1));
  });
  EXPECT_EQ(result.wait_for(kHangLimit), std::future_status::ready);
}

}  // namespace
