// Replay of a capture in the simulated library (XELBSIM_REPLAY): the devices
// the recording opened, and per stream a script that plays its reads back.
//
// A recorded stream's reads before its first write are delivered from the
// open, with their recorded spacing; the reads that followed its k-th write
// are delivered after the k-th write, with their recorded delays from it.
// Reads that reached no host (after the last bytes the host of the time
// received, until the next host arrived) are left out: the bridge read them
// while its host was leaving or gone. Delays are scaled by the speed (0: as
// fast as the reader takes them). A
// write that differs from the recorded one, or one beyond the recording,
// gives one line on standard error and the stream falls silent: it takes
// every write and delivers nothing more. An open or a write that the
// recording shows refused is refused again.
//
// Threads: the plan is built once, at xelbInit; a stream's script is played
// under its stream's lock (simstream.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/sim/capturereader.h"
#include "device/sim/simconfig.h"
#include "device/sim/simstream.h"

namespace xelbsim {

// One recorded read: its bytes and how long after the event before it (the
// open, the write, or the read before it) it came.
struct ScriptRead {
  std::chrono::microseconds delay{0};
  Bytes bytes;
};

struct ScriptWrite {
  Bytes bytes;
  bool refused = false;
  std::vector<ScriptRead> reads;  // the reads that followed it, up to the next write
};

// One recorded open of a stream, and what the stream did until its close.
struct StreamScript {
  std::string name;
  int32_t deviceType = 0;
  uint32_t recordedHandle = 0;
  bool refused = false;  // the library refused the open
  std::vector<ScriptRead> initialReads;  // before the first write
  std::vector<ScriptWrite> writes;
};

// Every recorded open in file order. Streams opened before the file begins
// are the ones the capture restated at its start: they play from there (their
// first write in the file is write 1, their earlier reads are not in it).
struct ReplayPlan {
  std::vector<std::shared_ptr<const StreamScript>> streams;
};

// Builds the plan from a recording's device conversation; false with *error
// when the recording has no device conversation.
bool buildReplayPlan(const capturefile::Recording& recording, ReplayPlan* plan,
                     std::string* error);
// Reads the capture and builds its plan; false with *error naming the file
// and what is wrong with it.
bool loadReplayPlan(const std::string& path, ReplayPlan* plan, std::string* error);
// The devices to present: each recorded device once (name and type as
// opened; refused opens left out), in order of first open, then the
// handheld (type 5) entries of configured that the recording lacks.
std::vector<SimDevice> replayDevices(const ReplayPlan& plan,
                                     const std::vector<SimDevice>& configured);

// Hands out the recorded opens: the n-th open of a name gets the name's n-th
// recorded open. Lock: the library's.
class ReplayOpens {
 public:
  explicit ReplayOpens(const ReplayPlan& plan);
  // The script for the next open of name; null when the recording has no
  // more opens of it (*recordedOpens says how many it has).
  std::shared_ptr<const StreamScript> Next(const std::string& name, size_t* recordedOpens);

 private:
  std::map<std::string, std::deque<std::shared_ptr<const StreamScript>>> waiting_;
  std::map<std::string, size_t> recorded_;
};

// The behaviour of a replayed stream. script null: a stream the recording
// does not have, silent from its open.
class ReplayStream : public StreamBehaviour {
 public:
  ReplayStream(std::shared_ptr<const StreamScript> script, double speed, uint32_t handle,
               std::string name);
  void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) override;
  bool LastWriteRefused() const override { return lastRefused_; }
  bool NextDue(std::chrono::steady_clock::time_point* due) const override;
  void TakeDue(std::deque<Bytes>* out) override;
  bool HasSchedule() const override { return true; }
  // At speed 0 the reads come as fast as the reader takes them.
  bool PacedByReader() const override { return speed_ == 0.0; }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    const Bytes* bytes;  // owned by the script
  };
  // Queues reads, each due its delay after the one before, from start, and
  // never before a read already queued.
  void Schedule(const std::vector<ScriptRead>& reads, std::chrono::steady_clock::time_point start);
  void Diverge(const std::string& what);

  const std::shared_ptr<const StreamScript> script_;
  const double speed_;
  const uint32_t handle_;
  const std::string name_;
  std::deque<Pending> pending_;
  size_t writes_ = 0;  // writes seen since the open
  bool silent_ = false;
  bool lastRefused_ = false;
};

// The line for a write that differs from the recorded one (exposed for the
// unit tests): stream, write index (from 1), both byte strings in hex and
// the first offset where they differ.
std::string divergenceLine(uint32_t handle, const std::string& name, size_t index,
                           const Bytes* recorded, const uint8_t* written, uint32_t count);

}  // namespace xelbsim
