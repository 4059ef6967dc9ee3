// The program's outputs with their writer threads: a reader that stalls
// never holds up the printing thread, the lines it missed are counted where
// they are missing, and each stream goes on by itself. Real pipes on
// descriptors 1 and 2, real writer threads.
#include "framework/goutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous: only a broken build comes near it.
constexpr auto kPollLimit = 30s;
constexpr int32_t kFlushMs = 30000;

template <typename Condition>
bool pollFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A pipe put in place of a standard descriptor, as small as the system
// allows so that a reader that does not read stalls it soon. Nothing reads
// it until StartReading; Restore puts the descriptor back, which closes the
// pipe's last write end, so the reader then sees the end of the text.
class StalledPipe {
 public:
  explicit StalledPipe(int target) : target_(target) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    saved_ = dup(target);
    dup2(fds[1], target);
    close(fds[1]);
  }
  ~StalledPipe() {
    Restore();
    if (reader_.joinable()) reader_.join();
    close(readEnd_);
  }
  void StartReading() {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = read(readEnd_, chunk, sizeof chunk)) > 0;) {
        std::lock_guard<std::mutex> lock(textGuard_);
        text_.append(chunk, static_cast<size_t>(n));
      }
    });
  }
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, target_);
      close(saved_);
      saved_ = -1;
    }
  }
  // Everything read, once the writer is done and the descriptor restored.
  std::string Finish() {
    Restore();
    if (reader_.joinable()) reader_.join();
    return Text();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(textGuard_);
    return text_;
  }

 private:
  int target_;
  int readEnd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::mutex textGuard_;
  std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  EXPECT_EQ(from, text.size()) << "a line without its end";
  return lines;
}

std::string numbered(int i) {
  char line[32];
  std::snprintf(line, sizeof line, "line %06d\n", i);
  return line;
}

class OutputTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OutputStart()); }
  void TearDown() override { EXPECT_TRUE(OutputStop(kFlushMs)); }
};

// Lines printed while nobody reads are dropped, not waited for; once the
// reader reads again, every line it gets is whole and in order, and each gap
// is announced, in its place, with the exact number of lines missing.
TEST_F(OutputTest, AStalledReaderLosesCountedLinesAndNeverHoldsUpThePrinter) {
  constexpr int kLines = 30000;  // 330 kB: far more than the pipe and the queue hold
  const uint64_t droppedBefore = OutputDroppedLines(OutputStream::kStandardError);
  StalledPipe pipe(STDERR_FILENO);
  std::atomic<bool> printed{false};
  std::thread printer([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = numbered(i);
      OutputWrite(OutputStream::kStandardError, line.data(), line.size());
    }
    printed.store(true);
  });
  const bool finished = pollFor([&] { return printed.load(); });
  if (!finished) pipe.StartReading();  // let a blocked printer go, then fail
  printer.join();
  ASSERT_TRUE(finished) << "the printing thread waited for the reader";
  const uint64_t dropped = OutputDroppedLines(OutputStream::kStandardError) - droppedBefore;
  EXPECT_GT(dropped, 0u);

  pipe.StartReading();
  ASSERT_TRUE(OutputFlush(kFlushMs));
  const std::vector<std::string> lines = splitLines(pipe.Finish());

  const std::regex dropLine(
      R"(goutput\(\d+\) : (\d+) lines? (was|were) dropped here: the reader of standard error did not keep up\.)");
  int expected = 0;          // the next number due
  uint64_t announced = 0;    // lines the last drop line says are missing, not yet skipped
  uint64_t announcedAll = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, dropLine)) {
      ASSERT_EQ(announced, 0u) << "two drop lines for one gap";
      announced = std::stoull(match[1]);
      announcedAll += announced;
      continue;
    }
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &number), 1) << "not a whole line: " << line;
    ASSERT_EQ(line, numbered(number).substr(0, 11));
    ASSERT_GE(number, expected) << "out of order";
    EXPECT_EQ(static_cast<uint64_t>(number - expected), announced)
        << "the gap before line " << number << " is not the one announced";
    announced = 0;
    expected = number + 1;
  }
  EXPECT_EQ(static_cast<uint64_t>(kLines - expected), announced) << "the gap at the end";
  EXPECT_EQ(announcedAll, dropped);
}

// One stream's stalled reader holds up that stream only.
TEST_F(OutputTest, AStalledStandardErrorLeavesStandardOutputFlowing) {
  StalledPipe err(STDERR_FILENO);
  StalledPipe out(STDOUT_FILENO);
  out.StartReading();
  const uint64_t droppedBefore = OutputDroppedLines(OutputStream::kStandardError);
  // Until the queue is full: the standard error writer is then stuck.
  for (int i = 0; OutputDroppedLines(OutputStream::kStandardError) == droppedBefore; ++i) {
    const std::string line = numbered(i);
    OutputWrite(OutputStream::kStandardError, line.data(), line.size());
  }
  const char through[] = "standard output goes on\n";
  OutputWrite(OutputStream::kStandardOutput, through, sizeof through - 1);
  const bool arrived = pollFor([&] { return out.Text().find(through) != std::string::npos; });
  err.StartReading();
  ASSERT_TRUE(OutputFlush(kFlushMs));
  out.Finish();
  err.Finish();
  EXPECT_TRUE(arrived);
}

// At the end of the process: a reader that never comes back costs the stop
// its bounded wait, and what is printed after it is dropped at once. A
// writer left behind is taken back by the next start.
TEST(OutputStopTest, GivesUpOnAStalledReaderAndDropsWhatFollows) {
  ASSERT_TRUE(OutputStart());
  StalledPipe err(STDERR_FILENO);
  const uint64_t droppedBefore = OutputDroppedLines(OutputStream::kStandardError);
  for (int i = 0; OutputDroppedLines(OutputStream::kStandardError) == droppedBefore; ++i) {
    const std::string line = numbered(i);
    OutputWrite(OutputStream::kStandardError, line.data(), line.size());
  }
  EXPECT_FALSE(OutputStop(100));

  const uint64_t afterStop = OutputDroppedLines(OutputStream::kStandardError);
  const char late[] = "printed after the stop\n";
  OutputWrite(OutputStream::kStandardError, late, sizeof late - 1);
  EXPECT_EQ(OutputDroppedLines(OutputStream::kStandardError), afterStop + 1);

  err.StartReading();  // the blocked writer finishes what it held
  ASSERT_TRUE(OutputStart());
  EXPECT_TRUE(OutputStop(kFlushMs));
  EXPECT_EQ(err.Finish().find(late), std::string::npos);
}

// Before the writers start (and after a clean stop) a line is written by the
// printing thread itself, at once.
TEST(OutputDirectTest, WritesAtOnceWhenNotStarted) {
  testing::internal::CaptureStderr();
  const char line[] = "written at once\n";
  OutputWrite(OutputStream::kStandardError, line, sizeof line - 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

// With time stamps on, every line that starts gets the local time in front,
// written or queued alike: a message of several lines on each, a line
// printed in two pieces once; an empty line stays empty, alone or inside a
// message.
class OutputTimestampTest : public testing::TestWithParam<bool> {
 protected:
  void TearDown() override { OutputSetTimestamps(false); }
};

TEST_P(OutputTimestampTest, EveryLineBeginsWithItsTime) {
  const bool queued = GetParam();
  StalledPipe out(STDOUT_FILENO);
  out.StartReading();
  OutputSetTimestamps(true);
  if (queued) {
    ASSERT_TRUE(OutputStart());
  }
  for (const char* text :
       {"first\nsecond\n", "part one, ", "part two\n", "\n", "last\n", "\nafter\n\n"}) {
    OutputWrite(OutputStream::kStandardOutput, text, std::strlen(text));
  }
  if (queued) {
    ASSERT_TRUE(OutputStop(kFlushMs));
  }
  const std::string text = out.Finish();
  const std::regex stamped(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (.*))");
  const std::vector<std::string> expected = {"first", "second", "part one, part two", "",
                                             "last", "", "after", ""};
  const std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].empty()) {
      EXPECT_EQ(lines[i], "") << text;
      continue;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, stamped)) << lines[i];
    EXPECT_EQ(match[1].str(), expected[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Mode, OutputTimestampTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Queued" : "Direct");
                         });

// The stamp is the local time with its offset from UTC, as ISO 8601 writes
// it (the offset with a colon): a zone half an hour off shows its minutes.
TEST(OutputTimestampFormatTest, LocalTimeWithMillisecondsAndOffset) {
  const char* saved = std::getenv("TZ");
  const std::string savedZone = saved != nullptr ? saved : "";
  for (const auto& [zone, offset] : std::vector<std::pair<const char*, const char*>>{
           {"UTC0", "+00:00"}, {"IST-05:30", "+05:30"}, {"NST03:30", "-03:30"}}) {
    setenv("TZ", zone, 1);
    tzset();
    char stamp[kOutputTimestampSize];
    const std::string text(stamp, OutputTimestamp(stamp));
    const std::string pattern =
        std::string(R"(\d{4}-(0\d|1[0-2])-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{3}\)") + offset + " ";
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << zone << ": " << text;
  }
  if (saved != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
