// The recording turned into per-stream scripts, and their playing.
#include "device/sim/simreplay.h"

#include <algorithm>
#include <cstdio>

namespace xelbsim {

namespace {

// Turns a recording into scripts, one per recorded open, and plays them back against the caller's
// writes. Building the plan attaches each kept read to the write before it on the same handle, or
// to the open. ReplayOpens then deals the scripts out by name, and a ReplayStream queues its
// script's reads with due times and compares incoming writes in order with the recorded ones. The
// stream's delivery thread drains that queue through NextDue and TakeDue; a mismatch empties it
// and silences the stream for good.
constexpr uint8_t kOpen = 1, kClose = 2, kWrite = 3, kRead = 4;
constexpr int32_t kHandheldType = 5;

// Scripts being built: the recorded handle's open script and the time of
// its last event.
struct Building {
  std::shared_ptr<StreamScript> script;
  int64_t lastMicros = 0;
};

}  // namespace

bool buildReplayPlan(const capturefile::Recording& recording, ReplayPlan* plan,
                     std::string* error) {
  if (recording.device.empty()) {
    *error = "no device conversation (no stream was opened while it recorded)";
    return false;
  }
  *plan = ReplayPlan();
  // The frames between a host's arrival and the last bytes sent to it: a
  // read outside them reached no host (it came after the host's last data,
  // while it was leaving or gone), so it is not played. Played, it would
  // reach the replaying host as data its recording never had.
  std::vector<std::pair<size_t, size_t>> heard;
  for (const capturefile::HostConversation& host : recording.hosts) {
    size_t last = 0;
    for (const capturefile::HostSegment& segment : host.segments) {
      if (!segment.fromHost) last = segment.frame;
    }
    // A host that was sent nothing keeps last at 0, which makes its range empty.
    heard.emplace_back(host.startFrame, last);
  }
  // Both ends are exclusive: with a host arriving at frame 10 and its last data in frame 50, reads
  // in frames 11 to 49 count.
  auto reachedHost = [&heard](size_t frame) {
    return std::any_of(heard.begin(), heard.end(), [frame](const std::pair<size_t, size_t>& h) {
      return h.first < frame && frame < h.second;
    });
  };
  std::map<uint32_t, Building> open;
  for (const capturefile::DeviceEvent& event : recording.device) {
    if (event.event == kOpen) {
      auto script = std::make_shared<StreamScript>();
      script->name.assign(event.bytes.begin(), event.bytes.end());
      script->deviceType = event.deviceType;
      script->recordedHandle = event.stream;
      script->refused = event.refused;
      // The script is shared, so the events below keep filling it after it is in the plan.
      plan->streams.push_back(script);
      // A refused open stays in the plan to be refused again but takes no events. A handle opened
      // again replaces its entry, so later events go to the newer script.
      if (!event.refused) open[event.stream] = Building{script, event.micros};
      continue;
    }
    const auto found = open.find(event.stream);
    if (found == open.end()) continue;  // a stream whose open the file does not hold
    Building& building = found->second;
    const std::chrono::microseconds delay(std::max<int64_t>(0, event.micros - building.lastMicros));
    if (event.event == kClose) {
      open.erase(found);
    } else if (event.event == kWrite) {
      building.script->writes.push_back(ScriptWrite{event.bytes, event.refused, {}});
      building.lastMicros = event.micros;
    } else if (event.event == kRead && (recording.hosts.empty() || reachedHost(event.frame))) {
      auto& reads = building.script->writes.empty() ? building.script->initialReads
                                                    : building.script->writes.back().reads;
      reads.push_back(ScriptRead{delay, event.bytes});
      building.lastMicros = event.micros;
    }
  }
  return true;
}

bool loadReplayPlan(const std::string& path, ReplayPlan* plan, std::string* error) {
  capturefile::Recording recording;
  std::string why;
  if (!capturefile::readRecording(path, &recording, &why) ||
      !buildReplayPlan(recording, plan, &why)) {
    *error = "cannot replay " + path + ": " + why;
    return false;
  }
  return true;
}

std::vector<SimDevice> replayDevices(const ReplayPlan& plan,
                                     const std::vector<SimDevice>& configured) {
  std::vector<SimDevice> devices;
  auto known = [&devices](const std::string& name) {
    return std::any_of(devices.begin(), devices.end(),
                       [&name](const SimDevice& d) { return d.name == name; });
  };
  for (const auto& script : plan.streams) {
    // The first accepted open of a name decides its type; later ones are duplicates.
    if (!script->refused && script->deviceType > 0 && !known(script->name)) {
      devices.push_back(SimDevice{script->deviceType, script->name});
    }
  }
  for (const SimDevice& device : configured) {
    if (device.type == kHandheldType && !known(device.name)) devices.push_back(device);
  }
  return devices;
}

ReplayOpens::ReplayOpens(const ReplayPlan& plan) {
  for (const auto& script : plan.streams) {
    waiting_[script->name].push_back(script);
    ++recorded_[script->name];
  }
}

std::shared_ptr<const StreamScript> ReplayOpens::Next(const std::string& name,
                                                      size_t* recordedOpens) {
  *recordedOpens = recorded_.count(name) != 0 ? recorded_[name] : 0;
  auto found = waiting_.find(name);
  if (found == waiting_.end() || found->second.empty()) return nullptr;
  auto script = found->second.front();
  found->second.pop_front();
  return script;
}

std::string divergenceLine(uint32_t handle, const std::string& name, size_t index,
                           const Bytes* recorded, const uint8_t* written, uint32_t count) {
  std::string line = "stream " + std::to_string(handle) + " \"" + name + "\" write " +
                     std::to_string(index) + ": recorded ";
  if (recorded == nullptr) {
    line += "none (the recording has " + std::to_string(index - 1) + " writes)";
  } else {
    line += (recorded->empty() ? std::string("(empty)") : capturefile::hex(*recorded)) + " (" +
            std::to_string(recorded->size()) + " bytes)";
  }
  line += ", written " + (count == 0 ? std::string("(empty)") : capturefile::hex(written, count)) +
          " (" + std::to_string(count) + " bytes)";
  if (recorded != nullptr) {
    // If one side is a prefix of the other, this stops at the shorter length: recorded 01 02 03
    // against written 01 02 gives byte 2.
    size_t at = 0;
    while (at < recorded->size() && at < count && (*recorded)[at] == written[at]) ++at;
    line += ", first difference at byte " + std::to_string(at);
  }
  return line;
}

ReplayStream::ReplayStream(std::shared_ptr<const StreamScript> script, double speed,
                           uint32_t handle, std::string name)
    : script_(std::move(script)), speed_(speed), handle_(handle), name_(std::move(name)) {
  // OnWrite returns on silent_ before it touches script_, so the null is never dereferenced.
  if (script_ == nullptr) {
    silent_ = true;
    return;
  }
  Schedule(script_->initialReads, std::chrono::steady_clock::now());
}

void ReplayStream::Schedule(const std::vector<ScriptRead>& reads,
                            std::chrono::steady_clock::time_point start) {
  auto due = start;
  for (const ScriptRead& read : reads) {
    // Delays add up from start, and a larger speed_ stretches them: at 2.0, delays of 10 and 20 ms
    // fall due at 20 and 60 ms.
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(read.delay * speed_);
    // Keeps pending_ sorted by due time, since NextDue looks only at the front. Reads of an early
    // write wait behind those still queued.
    if (!pending_.empty()) due = std::max(due, pending_.back().due);
    pending_.push_back(Pending{due, &read.bytes});
  }
}

void ReplayStream::Diverge(const std::string& what) {
  std::fprintf(stderr, "xelbsim: replay diverged: %s; the stream falls silent\n", what.c_str());
  std::fflush(stderr);
  silent_ = true;
  pending_.clear();
}

void ReplayStream::OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) {
  (void)out;
  // Cleared first, so that a silent stream accepts writes even after a refused one.
  lastRefused_ = false;
  if (silent_) return;
  const size_t index = writes_++;
  if (index >= script_->writes.size()) {
    Diverge(divergenceLine(handle_, name_, index + 1, nullptr, bytes, count));
    return;
  }
  const ScriptWrite& recorded = script_->writes[index];
  if (recorded.bytes.size() != count ||
      (count > 0 && !std::equal(recorded.bytes.begin(), recorded.bytes.end(), bytes))) {
    Diverge(divergenceLine(handle_, name_, index + 1, &recorded.bytes, bytes, count));
    return;
  }
  lastRefused_ = recorded.refused;
  Schedule(recorded.reads, std::chrono::steady_clock::now());
}

bool ReplayStream::NextDue(std::chrono::steady_clock::time_point* due) const {
  if (pending_.empty()) return false;
  *due = pending_.front().due;
  return true;
}

void ReplayStream::TakeDue(std::deque<Bytes>* out) {
  if (pending_.empty()) return;
  // Copied, because the script is const and owns the bytes.
  out->push_back(*pending_.front().bytes);
  pending_.pop_front();
}

}  // namespace xelbsim
