// Trace lines, the threshold, the 511-character cut, assertions, sleeping and
// the byte routines.
#include "framework/gutils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The parameter is a plain function pointer, so only lambdas without captures convert to it and
// each call site spells its arguments out as literals. GoogleTest allows one stderr capture at a
// time, so emit must not start another.
std::string TraceOutput(void (*emit)()) {
  testing::internal::CaptureStderr();
  emit();
  return testing::internal::GetCapturedStderr();
}

// Sets the threshold for one test and puts the previous value back.
class ThresholdGuard {
 public:
  // exchange stores the new threshold and hands back the old one in a single step. The destructor
  // puts that back even when an ASSERT leaves the test early, which the default-threshold test
  // depends on.
  explicit ThresholdGuard(int32_t threshold) : previous_(traceThreshold.exchange(threshold)) {}
  ~ThresholdGuard() { traceThreshold = previous_; }

 private:
  int32_t previous_;
};

// name becomes the suffix of the generated test's name, so it must be unique and hold only
// characters valid there. file may be null.
struct TraceWriteRow {
  const char* name;
  std::string message;
  const char* file;
  int32_t line;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const TraceWriteRow& row, std::ostream* os) { *os << row.name; }

class TraceWriteTest : public testing::TestWithParam<TraceWriteRow> {};

TEST_P(TraceWriteTest, BuildsTheLine) {
  const TraceWriteRow& row = GetParam();
  testing::internal::CaptureStderr();
  TraceWrite(row.message, row.file, row.line);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected);
}

// The "file(line) : " prefix disappears when the file is null or empty, or when the line is
// exactly -1; -2 and 0 are still printed. A line feed is added even if the message already ends in
// one, and percent signs pass through unformatted.
INSTANTIATE_TEST_SUITE_P(
    Rows, TraceWriteTest,
    testing::Values(
        TraceWriteRow{"Prefix", "XelbDevMgr is shutting down.", "devmgr", 120,
                      "devmgr(120) : XelbDevMgr is shutting down.\n"},
        TraceWriteRow{"NoFile", "hello", nullptr, 7, "hello\n"},
        TraceWriteRow{"EmptyFile", "hello", "", 5, "hello\n"},
        TraceWriteRow{"LineMinusOne", "hello", "x", -1, "hello\n"},
        TraceWriteRow{"NegativeLineOtherThanMinusOne", "m", "f", -2, "f(-2) : m\n"},
        TraceWriteRow{"LineZero", "m", "f", 0, "f(0) : m\n"},
        TraceWriteRow{"MessageEndsWithLineFeed", " Attempt lock FAILED.\n", "gthread_posix", 9,
                      "gthread_posix(9) :  Attempt lock FAILED.\n\n"},
        TraceWriteRow{"PercentIsPlain", "100% %s %d %n", "m", 1, "m(1) : 100% %s %d %n\n"},
        TraceWriteRow{"EmptyMessage", "", "m", 3, "m(3) : \n"}),
    [](const testing::TestParamInfo<TraceWriteRow>& info) { return info.param.name; });

TEST(TraceTest, WritesAtTheDefaultThresholdOfTen) {
  // Holds only while every test that changes the threshold restores it, since the variable is
  // shared by the whole process.
  EXPECT_EQ(traceThreshold.load(), 10);
  EXPECT_EQ(TraceOutput([] { Trace(10, "XelbDevMgr is shutting down.", "devmgr", 120); }),
            "devmgr(120) : XelbDevMgr is shutting down.\n");
  EXPECT_EQ(TraceOutput([] { Trace(9, "below", "devmgr", 1); }), "");
}

TEST(TraceTest, FollowsALoweredThreshold) {
  ThresholdGuard threshold(1);
  // A level passes when it is at least the threshold: with 1 set, level 1 is written while 0 and
  // -5 are dropped.
  EXPECT_EQ(TraceOutput([] { Trace(0, "zero", "m", 1); }), "");
  EXPECT_EQ(TraceOutput([] { Trace(1, "one", "m", 2); }), "m(2) : one\n");
  EXPECT_EQ(TraceOutput([] { Trace(-5, "negative", "m", 3); }), "");
  EXPECT_EQ(TraceOutput([] { TraceString(0, std::string("zero"), "m", 4); }), "");
  EXPECT_EQ(TraceOutput([] { TraceString(1, std::string("one"), "m", 5); }), "m(5) : one\n");
}

TEST(TraceTest, TraceAlwaysIgnoresTheThreshold) {
  ThresholdGuard threshold(100);
  EXPECT_EQ(TraceOutput([] { TraceAlways("always", nullptr, -1); }), "always\n");
  EXPECT_EQ(TraceOutput([] { TraceAlways("always", "gserversocketdevice_posix", 77); }),
            "gserversocketdevice_posix(77) : always\n");
  // Shows that the threshold of 100 really was in force while TraceAlways wrote its lines.
  EXPECT_EQ(TraceOutput([] { Trace(99, "filtered", "m", 1); }), "");
}

TEST(TraceTest, NullMessageTracesAnEmptyLine) {
  // A null message counts as empty text, so the prefix and line feed still appear.
  EXPECT_EQ(TraceOutput([] { Trace(10, nullptr, "m", 1); }), "m(1) : \n");
  EXPECT_EQ(TraceOutput([] { TraceAlways(nullptr, nullptr, -1); }), "\n");
}

TEST(DebugOutputTest, CutsLongTextTo511Characters) {
  struct Row {
    size_t length;
    size_t expected;
  };
  // The cut starts only above 512 characters: 512 come out whole, while 513 shrink to 511.
  for (const Row row : {Row{0, 0}, Row{511, 511}, Row{512, 512}, Row{513, 511}, Row{5000, 511}}) {
    std::string text;
    for (size_t i = 0; i < row.length; ++i) {
      // The running alphabet makes the kept part recognisable: output taken from the end of the
      // text instead of its start would not match.
      text += static_cast<char>('a' + i % 26);
    }
    testing::internal::CaptureStderr();
    DebugOutput(text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text.substr(0, row.expected))
        << "length " << row.length;
  }
}

TEST(DebugOutputTest, LongTracedMessageLosesItsLineFeed) {
  const std::string message(600, 'q');
  testing::internal::CaptureStderr();
  Trace(10, message.c_str(), "devmgr", 120);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string full = "devmgr(120) : " + message + "\n";
  // The prefix takes 14 characters, so 497 of the 600 q's fit into the 511; the line feed, last of
  // 615 characters, is cut off.
  EXPECT_EQ(out, full.substr(0, 511));
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(DebugOutputTest, NullTextWritesNothing) {
  testing::internal::CaptureStderr();
  DebugOutput(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Lines traced by several threads at once come out whole, one after another.
TEST(TraceTest, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // With a prefix of at most 15 characters and the line feed, a line has at most 216 characters.
  // That stays below the cut, so every line keeps the line feed the parsing below splits on.
  const std::string body(200, 'x');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; body can be a reference because the
    // threads are joined before it goes out of scope.
    threads.emplace_back([t, &body] {
      const std::string file = "thread" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        // The loop index goes out as the line number and so serves as a sequence number for the
        // check below.
        Trace(10, body.c_str(), file.c_str(), i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string out = testing::internal::GetCapturedStderr();
  // next[t] is the sequence number expected in the next line from thread t; a lost, repeated or
  // reordered line breaks the match.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    ASSERT_EQ(line.compare(0, 6, "thread"), 0) << line;
    // Reads a single digit, so kThreads must not exceed 10. If the line ends right after "thread",
    // line[6] is the terminating null and the range check rejects it.
    const int t = line[6] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's lines appear whole and in its own order.
    ASSERT_EQ(line, "thread" + std::to_string(t) + "(" + std::to_string(next[t]) + ") : " + body);
    ++next[t];
    ++lines;
    start = end + 1;
  }
  // Catches lines missing at the end of a thread's output, which the sequence check cannot notice.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(AssertTest, ReportsOnlyFalseConditionsAndReturnsTheCondition) {
  testing::internal::CaptureStderr();
  const bool failed = Assert(false, "gdeviceio", 123);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assertion failed: gdeviceio(123)\n");
  EXPECT_FALSE(failed);

  testing::internal::CaptureStderr();
  const bool passed = Assert(true, "gdeviceio", 124);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(passed);
}

// Without a file name the line number is still reported, whereas TraceWrite drops its whole
// prefix.
TEST(AssertTest, ReportsWithoutAFileName) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Assert(false, nullptr, 5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assertion failed: (5)\n");
}

TEST(SleepMsTest, SleepsAtLeastTheTimeGiven) {
  const auto before = std::chrono::steady_clock::now();
  SleepMs(50);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  SleepMs(0);
  SleepMs(-1);  // returns at once rather than sleeping forever
}

// At namespace scope because a signal handler receives no user argument through which to reach a
// local counter.
std::atomic<int> signalsHandled{0};
void CountSignal(int) { signalsHandled.fetch_add(1); }

// Signals that interrupt nanosleep must not shorten the sleep.
TEST(SleepMsTest, SleepsOnThroughSignals) {
  struct sigaction action {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous {};
  // The handler must be in place before the interrupter starts, as the default action of SIGUSR1
  // ends the process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // Taken here because pthread_self inside the lambda would name the interrupter itself.
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // Eight signals about 20 ms apart span some 160 ms, well inside the 300 ms sleep. A sleep that
    // gave up at the first one would last only about 20 ms.
    for (int i = 0; i < 8 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done.load()) {
        pthread_kill(sleeper, SIGUSR1);
      }
    }
  });
  const auto before = std::chrono::steady_clock::now();
  SleepMs(300);
  const auto elapsed = std::chrono::steady_clock::now() - before;
  done.store(true);
  // The join must precede restoring the old action: the interrupter may have read done as false
  // and still be about to send its signal.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(signalsHandled.load(), 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST(SplitUInt32Test, SplitsLeastSignificantByteFirst) {
  struct Row {
    uint32_t value;
    uint8_t b[4];
  };
  for (const Row& row : {Row{0xC0A80001u, {0x01, 0x00, 0xA8, 0xC0}}, Row{0u, {0, 0, 0, 0}},
                         Row{0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
                         Row{0x12345678u, {0x78, 0x56, 0x34, 0x12}}}) {
    // 0xEE occurs in none of the expected bytes, so an output left unwritten shows up.
    uint8_t b0 = 0xEE, b1 = 0xEE, b2 = 0xEE, b3 = 0xEE;
    ASSERT_TRUE(SplitUInt32(row.value, &b0, &b1, &b2, &b3));
    EXPECT_EQ(b0, row.b[0]);
    EXPECT_EQ(b1, row.b[1]);
    EXPECT_EQ(b2, row.b[2]);
    EXPECT_EQ(b3, row.b[3]);
  }
}

TEST(SplitUInt32Test, AnyMissingOutputFailsAndWritesNothing) {
  for (int missing = 0; missing < 4; ++missing) {
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t* pointers[4] = {&out[0], &out[1], &out[2], &out[3]};
    // Each round drops a different output. The three remaining ones must keep 0xEE, so the
    // pointers have to be checked before the first byte is stored.
    pointers[missing] = nullptr;
    EXPECT_FALSE(SplitUInt32(0x01020304u, pointers[0], pointers[1], pointers[2], pointers[3]))
        << "missing " << missing;
    for (const uint8_t byte : out) {
      EXPECT_EQ(byte, 0xEE);
    }
  }
}

TEST(PutBytes4Test, WritesTheFourBytesInOrder) {
  uint8_t buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Writing at buffer + 1 leaves a guard byte on either side to expose a stray write. The first
  // argument lands at the lowest address, so 0xC0, 0xA8, 0x00, 0x01 are stored in exactly that
  // order.
  ASSERT_TRUE(PutBytes4(0xC0, 0xA8, 0x00, 0x01, buffer + 1));
  const uint8_t expected[6] = {0xEE, 0xC0, 0xA8, 0x00, 0x01, 0xEE};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(buffer[i], expected[i]) << i;
  }
}

TEST(PutBytes4Test, MissingBufferFails) { EXPECT_FALSE(PutBytes4(1, 2, 3, 4, nullptr)); }

}  // namespace
