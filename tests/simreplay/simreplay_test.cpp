// The replay's scripts, built from recorded device events, and their playing
// through a real stream (its delivery thread and read callback).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/sim/simreplay.h"
#include "device/sim/simstream.h"

namespace xelbsim {
namespace {

using std::chrono::microseconds;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

capturefile::DeviceEvent event(int64_t micros, uint8_t what, uint32_t stream, const Bytes& bytes,
                               bool refused = false, int32_t type = 8) {
  capturefile::DeviceEvent e;
  e.micros = micros;
  e.event = what;
  e.stream = stream;
  e.bytes = bytes;
  e.refused = refused;
  e.deviceType = type;
  return e;
}

// Two streams interleaved: a serial child with a report before its first
// write, answers after each write, a refused write; a refused open; a second
// open of the same device after the first closed.
capturefile::Recording recording() {
  capturefile::Recording r;
  r.device = {
      event(1000, 1, 7, text("Serial SIM 1")),
      event(1500, 4, 7, text("early")),
      event(2000, 1, 0, text("Drell SIM 1"), true, 3),
      event(3000, 3, 7, text("ab")),
      event(3400, 1, 9, text("DAQX SIM 1"), false, 10),
      event(3500, 4, 7, text("AB")),
      event(3600, 4, 9, text("data")),
      event(3700, 4, 7, text("AB2")),
      event(4000, 3, 7, text("no"), true),
      event(5000, 2, 7, {}),
      event(6000, 4, 7, text("after close")),  // a stream no longer open: left out
      event(7000, 1, 11, text("Serial SIM 1")),
      event(7100, 3, 11, text("second")),
  };
  return r;
}

TEST(ReplayPlan, ReadsBelongToTheOpenOrTheWriteBeforeThem) {
  ReplayPlan plan;
  std::string error;
  ASSERT_TRUE(buildReplayPlan(recording(), &plan, &error)) << error;
  ASSERT_EQ(plan.streams.size(), 4u);
  const StreamScript& serial = *plan.streams[0];
  EXPECT_EQ(serial.name, "Serial SIM 1");
  EXPECT_EQ(serial.recordedHandle, 7u);
  ASSERT_EQ(serial.initialReads.size(), 1u);
  EXPECT_EQ(serial.initialReads[0].bytes, text("early"));
  EXPECT_EQ(serial.initialReads[0].delay, microseconds(500));  // from the open
  ASSERT_EQ(serial.writes.size(), 2u);
  EXPECT_EQ(serial.writes[0].bytes, text("ab"));
  EXPECT_FALSE(serial.writes[0].refused);
  ASSERT_EQ(serial.writes[0].reads.size(), 2u);
  EXPECT_EQ(serial.writes[0].reads[0].delay, microseconds(500));  // from the write
  EXPECT_EQ(serial.writes[0].reads[1].delay, microseconds(200));  // from the read before
  EXPECT_EQ(serial.writes[0].reads[1].bytes, text("AB2"));
  EXPECT_TRUE(serial.writes[1].refused);
  EXPECT_TRUE(serial.writes[1].reads.empty());
  EXPECT_TRUE(plan.streams[1]->refused);
  EXPECT_EQ(plan.streams[2]->name, "DAQX SIM 1");
  ASSERT_EQ(plan.streams[2]->initialReads.size(), 1u);
  EXPECT_EQ(plan.streams[2]->initialReads[0].delay, microseconds(200));
  ASSERT_EQ(plan.streams[3]->writes.size(), 1u);
  EXPECT_EQ(plan.streams[3]->writes[0].bytes, text("second"));

  const std::vector<SimDevice> devices =
      replayDevices(plan, {{5, "Corvane SIM 1"}, {10, "DAQX SIM 9"}, {5, "Corvane SIM 2"}});
  ASSERT_EQ(devices.size(), 4u);  // the refused open's device is not presented
  EXPECT_EQ(devices[0].name, "Serial SIM 1");
  EXPECT_EQ(devices[1].name, "DAQX SIM 1");
  EXPECT_EQ(devices[1].type, 10);
  EXPECT_EQ(devices[2].name, "Corvane SIM 1");
  EXPECT_EQ(devices[3].name, "Corvane SIM 2");

  ReplayOpens opens(plan);
  size_t recorded = 0;
  EXPECT_EQ(opens.Next("Serial SIM 1", &recorded), plan.streams[0]);
  EXPECT_EQ(opens.Next("Serial SIM 1", &recorded), plan.streams[3]);
  EXPECT_EQ(opens.Next("Serial SIM 1", &recorded), nullptr);
  EXPECT_EQ(recorded, 2u);
  EXPECT_EQ(opens.Next("Drell SIM 1", &recorded), plan.streams[1]);
  EXPECT_EQ(opens.Next("Nothing", &recorded), nullptr);
  EXPECT_EQ(recorded, 0u);
}

TEST(ReplayPlan, ReadsThatReachedNoHostAreNotPlayed) {
  // A host from frame 2 whose last received bytes are frame 6: the read of
  // frame 5 reached it, the reads of frames 7 (it was leaving) and 9 (it
  // had gone) did not; a second host from frame 10 got frame 12.
  capturefile::Recording r;
  r.hosts.resize(2);
  r.hosts[0].startFrame = 2;
  r.hosts[0].segments = {{0, 3, true, text("x")}, {0, 6, false, text("y")}};
  r.hosts[1].startFrame = 10;
  r.hosts[1].segments = {{0, 13, false, text("z")}};
  r.device = {event(1000, 1, 7, text("Serial SIM 1")), event(2000, 4, 7, text("heard")),
              event(3000, 4, 7, text("leaving")), event(4000, 4, 7, text("gone")),
              event(5000, 4, 7, text("later"))};
  const size_t frames[] = {4, 5, 7, 9, 12};
  for (size_t i = 0; i < 5; ++i) r.device[i].frame = frames[i];
  ReplayPlan plan;
  std::string error;
  ASSERT_TRUE(buildReplayPlan(r, &plan, &error)) << error;
  ASSERT_EQ(plan.streams.size(), 1u);
  const auto& reads = plan.streams[0]->initialReads;
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bytes, text("heard"));
  EXPECT_EQ(reads[1].bytes, text("later"));
  EXPECT_EQ(reads[1].delay, microseconds(3000));  // from the last read played
}

TEST(ReplayPlan, ARecordingWithoutDeviceEventsIsRefused) {
  capturefile::Recording r;
  r.hosts.resize(1);
  ReplayPlan plan;
  std::string error;
  EXPECT_FALSE(buildReplayPlan(r, &plan, &error));
  EXPECT_EQ(error, "no device conversation (no stream was opened while it recorded)");
}

TEST(ReplayDivergence, TheLineNamesStreamWriteBytesAndOffset) {
  const Bytes recorded = text("hello");
  const struct {
    const Bytes* recorded;
    std::string written;
    std::string line;
  } cases[] = {
      {&recorded, "help!",
       "stream 4102 \"Serial SIM 1\" write 3: recorded 68656c6c6f (5 bytes), written "
       "68656c7021 (5 bytes), first difference at byte 3"},
      {&recorded, "hell",
       "stream 4102 \"Serial SIM 1\" write 3: recorded 68656c6c6f (5 bytes), written 68656c6c "
       "(4 bytes), first difference at byte 4"},
      {&recorded, "",
       "stream 4102 \"Serial SIM 1\" write 3: recorded 68656c6c6f (5 bytes), written (empty) "
       "(0 bytes), first difference at byte 0"},
      {nullptr, "x",
       "stream 4102 \"Serial SIM 1\" write 3: recorded none (the recording has 2 writes), "
       "written 78 (1 bytes)"},
  };
  for (const auto& c : cases) {
    const Bytes written = text(c.written);
    EXPECT_EQ(divergenceLine(4102, "Serial SIM 1", 3, c.recorded, written.data(),
                             static_cast<uint32_t>(written.size())),
              c.line);
  }
}

// Reads delivered to a stream's callback, waited for with a generous bound.
struct Reads {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> got;
  std::atomic<int32_t> result{0};  // what the callback answers

  static int32_t Callback(const uint8_t* bytes, uint32_t count, uintptr_t context) {
    Reads* self = reinterpret_cast<Reads*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->got.emplace_back(bytes, bytes + count);
    }
    self->arrived.notify_all();
    return self->result.load();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= count; });
  }
  std::vector<Bytes> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
};

std::shared_ptr<const StreamScript> serialScript() {
  ReplayPlan plan;
  std::string error;
  EXPECT_TRUE(buildReplayPlan(recording(), &plan, &error));
  return plan.streams[0];
}

TEST(ReplayStream, PlaysTheOpensReadsThenEachWritesAndRefusesWhatWasRefused) {
  Reads reads;
  Stream stream(&Reads::Callback, reinterpret_cast<uintptr_t>(&reads),
                std::make_unique<ReplayStream>(serialScript(), 0.0, 1, "Serial SIM 1"));
  ASSERT_TRUE(reads.WaitFor(1));
  EXPECT_TRUE(stream.Write(text("ab").data(), 2));
  ASSERT_TRUE(reads.WaitFor(3));
  EXPECT_FALSE(stream.Write(text("no").data(), 2));  // refused in the recording
  EXPECT_EQ(reads.Snapshot(), (std::vector<Bytes>{text("early"), text("AB"), text("AB2")}));
  stream.Stop();
}

TEST(ReplayStream, AWriteBeforeItsTurnWaitsBehindTheReadsAlreadyDue) {
  // The open's read is due 100 ms after the open, the write's answer 20 us
  // after the write: a write that comes at once still gets its answer after
  // the open's read, as the bytes were recorded.
  auto script = std::make_shared<StreamScript>();
  script->name = "Serial SIM 1";
  script->initialReads = {ScriptRead{microseconds(5000), text("early")}};
  script->writes = {ScriptWrite{text("ab"), false, {ScriptRead{microseconds(1), text("AB")}}}};
  Reads reads;
  Stream stream(&Reads::Callback, reinterpret_cast<uintptr_t>(&reads),
                std::make_unique<ReplayStream>(script, 20.0, 1, "Serial SIM 1"));
  EXPECT_TRUE(stream.Write(text("ab").data(), 2));
  ASSERT_TRUE(reads.WaitFor(2));
  EXPECT_EQ(reads.Snapshot(), (std::vector<Bytes>{text("early"), text("AB")}));
  stream.Stop();
}

TEST(ReplayStream, ADifferentWriteSilencesTheStream) {
  ReplayStream replay(serialScript(), 0.0, 1, "Serial SIM 1");
  std::deque<Bytes> out;
  std::chrono::steady_clock::time_point due;
  ASSERT_TRUE(replay.NextDue(&due));
  replay.TakeDue(&out);  // the open's read
  EXPECT_FALSE(replay.NextDue(&due));
  testing::internal::CaptureStderr();
  replay.OnWrite(text("aX").data(), 2, &out);  // taken, never answered
  EXPECT_FALSE(replay.LastWriteRefused());
  EXPECT_FALSE(replay.NextDue(&due));
  replay.OnWrite(text("no").data(), 2, &out);  // silent: no longer refused either
  EXPECT_FALSE(replay.LastWriteRefused());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "xelbsim: replay diverged: stream 1 \"Serial SIM 1\" write 1: recorded 6162 (2 bytes), "
            "written 6158 (2 bytes), first difference at byte 1; the stream falls silent\n");
  EXPECT_FALSE(replay.NextDue(&due));
  EXPECT_EQ(out.size(), 1u);

  // The same writes in the recorded order: answered, then refused.
  ReplayStream same(serialScript(), 0.0, 1, "Serial SIM 1");
  same.OnWrite(text("ab").data(), 2, &out);
  EXPECT_FALSE(same.LastWriteRefused());
  size_t due_reads = 0;
  while (same.NextDue(&due)) {
    same.TakeDue(&out);
    ++due_reads;
  }
  EXPECT_EQ(due_reads, 3u);  // the open's read and the write's two
  same.OnWrite(text("no").data(), 2, &out);
  EXPECT_TRUE(same.LastWriteRefused());
}

TEST(ReplayStream, AStreamTheRecordingLacksIsSilent) {
  Reads reads;
  Stream stream(&Reads::Callback, reinterpret_cast<uintptr_t>(&reads),
                std::make_unique<ReplayStream>(nullptr, 0.0, 1, "Serial SIM 1"));
  EXPECT_TRUE(stream.Write(text("ab").data(), 2));
  stream.Stop();
  EXPECT_TRUE(reads.Snapshot().empty());
}

// Each row: the callback's results in turn, and the hold after the last.
struct PacingRow {
  const char* name;
  std::vector<int32_t> results;
  microseconds hold;
};

TEST(ReaderPacing, HoldsDoubleWhileTheReaderIsBehindAndEndOnceItIsNot) {
  constexpr int32_t kBehind = XELB_READ_READER_BEHIND;
  const PacingRow rows[] = {
      {"taken", {0}, microseconds(0)},
      {"refused", {-1}, microseconds(0)},
      {"behind once", {kBehind}, microseconds(1000)},
      {"behind twice", {kBehind, kBehind}, microseconds(2000)},
      {"behind four times", {kBehind, kBehind, kBehind, kBehind}, microseconds(8000)},
      {"behind six times: capped", {kBehind, kBehind, kBehind, kBehind, kBehind, kBehind},
       microseconds(8000)},
      {"caught up", {kBehind, kBehind, 0}, microseconds(0)},
      {"behind again starts over", {kBehind, kBehind, 0, kBehind}, microseconds(1000)},
  };
  for (const PacingRow& row : rows) {
    ReaderPacing pacing;
    microseconds hold{-1};
    for (const int32_t result : row.results) hold = pacing.After(result);
    EXPECT_EQ(hold.count(), row.hold.count()) << row.name;
  }
  // Only a replay played as fast as it is read waits for its reader.
  EXPECT_TRUE(ReplayStream(serialScript(), 0.0, 1, "Serial SIM 1").PacedByReader());
  EXPECT_FALSE(ReplayStream(serialScript(), 1.0, 1, "Serial SIM 1").PacedByReader());
}

TEST(ReplayStream, AReaderThatIsBehindStillGetsEveryReadInOrder) {
  auto script = std::make_shared<StreamScript>();
  script->name = "DAQX SIM 1";
  std::vector<Bytes> expected;
  for (int i = 0; i < 20; ++i) {
    expected.push_back(text("read " + std::to_string(i)));
    script->initialReads.push_back(ScriptRead{microseconds(0), expected.back()});
  }
  Reads reads;
  reads.result = XELB_READ_READER_BEHIND;  // held before every read but the first
  Stream stream(&Reads::Callback, reinterpret_cast<uintptr_t>(&reads),
                std::make_unique<ReplayStream>(script, 0.0, 1, "DAQX SIM 1"));
  ASSERT_TRUE(reads.WaitFor(expected.size()));
  EXPECT_EQ(reads.Snapshot(), expected);
  EXPECT_TRUE(stream.Stop());
}

}  // namespace
}  // namespace xelbsim
