/*
 * Replays a recorded host conversation over a live connection and reports where the bridge's
 * packets differ from the recorded ones. The recording becomes a script of sends; before each one
 * the run waits for the packets the host had by then, and after that for the recorded gap. One
 * Channeler serves both directions: it learns Controller handles from what is sent, and the
 * Receiver files arriving packets by it, so a request must be shown to it before it goes out. At
 * the end the collected channels are compared with the script, and the result becomes the exit
 * status.
 */
#include "tools/xelbhost/replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "framework/gstringutils.h"
#include "tools/xelbhost/connection.h"
#include "tools/xelbhost/replayscript.h"

const char kReplayUsage[] =
    "Usage: xelbhost replay FILE [--host ADDR] [--port N] [--speed S] [--host-index K]\n"
    "                            [--wait MS] [--json]\n"
    "\n"
    "Plays the K-th host conversation (default: the first) of a capture that\n"
    "xelbdevmgrx wrote (--capture, capture) against a running bridge: sends the\n"
    "host's bytes as they were sent, with the recorded spacing multiplied by S\n"
    "(default 1; 0 = back to back), each send waiting first (up to --wait MS,\n"
    "default 2000) for the packets the recording shows the host had received\n"
    "before it. Then compares what came back with what the host received, per\n"
    "channel: the answers in order, the DAQX stream's data in order, each\n"
    "child's data in order (how the channels interleave is not compared). One\n"
    "line per difference (missing, extra, changed, with the bytes) and a\n"
    "summary; --json prints them as JSON objects, one a line.\n"
    "\n"
    "Exit status: 0 everything matched; 1 something differed; 2 bad command\n"
    "line or a file that cannot be replayed; 3 could not connect.\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLinesPerChannel = 20;  // difference lines shown per channel
// After everything recorded has come, bytes that still arrive within this
// long are counted as extra.
constexpr int32_t kSettleMs = 200;

// Plain decimal digits, at most ten of them, whose value is at most max.
bool parseCount(const std::string& text, uint64_t max, uint64_t* out) {
  return text.size() <= 10 && ParseUnsigned(text, max, out) == NumberText::kNumber;
}

bool parseSpeed(const std::string& text, double* out) {
  // Letting digits and dots through and nothing else keeps out what strtod would accept besides:
  // signs, exponents, "inf", "nan", hex and leading blanks.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // strtod must have used the whole text. "1.2.3" stops at the second dot and "." converts
  // nothing, so both are refused.
  return end == text.c_str() + text.size();
}

// Global options that take a value.
bool takesValue(const std::string& option) {
  return option == "--host" || option == "--port" || option == "--wait";
}

}  // namespace

// Skips leading options with their values, so that in "--host replay" the value is not mistaken
// for the command word. For "--port 38144 replay f" the loop passes two arguments and finds
// "replay".
bool isReplayCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) return args[i] == "replay";
    if (takesValue(args[i])) ++i;
  }
  return false;
}

// Fills *options while it reads, so after a failure some fields may already be changed. A repeated
// option overrides the earlier one. --help does not stop the parsing: a later bad option still
// makes it fail.
bool parseReplayCommandLine(const std::vector<std::string>& args, ReplayOptions* options,
                            std::string* error) {
  bool seenWord = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      options->help = true;
      continue;
    }
    if (arg == "--json") {
      options->json = true;
      continue;
    }
    // From here every option takes a value, and the next argument is used as that value even if it
    // begins with "--".
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      const std::string& value = args[++i];
      uint64_t number = 0;
      if (arg == "--host") {
        options->host = value;
      } else if (arg == "--port") {
        if (!parseCount(value, 65535, &number) || number == 0) {
          *error = "bad port '" + value + "'";
          return false;
        }
        options->port = static_cast<uint16_t>(number);
      } else if (arg == "--wait") {
        if (!parseCount(value, 3600000, &number)) {
          *error = "bad wait '" + value + "'";
          return false;
        }
        options->waitMs = static_cast<int32_t>(number);
      } else if (arg == "--speed") {
        if (!parseSpeed(value, &options->speed)) {
          *error = "bad speed '" + value + "' (a number, 0 or more)";
          return false;
        }
      } else if (arg == "--host-index") {
        // Refusing 0 matters beyond the message: runReplay subtracts 1 from the index to pick the
        // conversation.
        if (!parseCount(value, 1000000, &number) || number == 0) {
          *error = "bad host index '" + value + "' (1 for the first host)";
          return false;
        }
        options->hostIndex = number;
      } else {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      continue;
    }
    // The first "replay" is the command word; a second one is taken as the file name.
    if (!seenWord && arg == "replay") {
      seenWord = true;
    } else if (options->file.empty()) {
      options->file = arg;
    } else {
      *error = "replay takes one file ('" + arg + "' is one too many)";
      return false;
    }
  }
  // A file is not needed for help, which main prints without running the replay.
  if (options->file.empty() && !options->help) {
    *error = "replay needs a capture file";
    return false;
  }
  return true;
}

namespace {

// The live side: what the bridge sends, cut into packets and channels.
class Receiver {
 public:
  // Both pointers are borrowed and must outlive the receiver. The channeler is the one runReplay
  // feeds with sent packets, so its answers change as the replay goes on.
  Receiver(Connection* connection, const Channeler* channeler)
      : connection_(connection), channeler_(channeler) {}

  // One wait of up to timeoutMs for bytes; false once the connection ended.
  bool Pump(int32_t timeoutMs) {
    // The end of the connection is remembered, so later calls return at once without reading
    // again.
    if (closed_) return false;
    chunk_.clear();
    const Connection::ReadResult r = connection_->ReadSome(timeoutMs, &chunk_);
    if (r == Connection::ReadResult::kClosed) {
      closed_ = true;
      return false;
    }
    // A wait that brought nothing is no failure; the callers check their own deadline and the
    // interrupt flag.
    if (r != Connection::ReadResult::kPacket) return true;
    packets_.clear();
    // The cutter lives as long as the receiver, so a packet split over two reads is completed by
    // the later one.
    cutter_.Add(chunk_.data(), chunk_.size(), &packets_);
    for (Bytes& packet : packets_) received[channeler_->ChannelOf(packet)].push_back(std::move(packet));
    return true;
  }
  // Whether every channel holds at least the counts given.
  bool Has(const std::map<std::string, size_t>& counts) const {
    // A channel that has not appeared yet counts as 0, and packets beyond the wanted count do no
    // harm.
    for (const auto& [channel, count] : counts) {
      const auto found = received.find(channel);
      if ((found == received.end() ? 0 : found->second.size()) < count) return false;
    }
    return true;
  }
  bool Closed() const { return closed_; }
  // Counts whole packets over all channels; awaitCounts uses the sum to notice progress.
  size_t Total() const {
    size_t total = 0;
    for (const auto& entry : received) total += entry.second.size();
    return total;
  }

  // Packets by channel in order of arrival, left public because runReplay compares and prints them
  // directly.
  Channels received;

 private:
  Connection* connection_;
  const Channeler* channeler_;
  PacketCutter cutter_;
  Bytes chunk_;
  std::vector<Bytes> packets_;
  bool closed_ = false;
};

// The time left, held between 0 and 100 ms: 250 ms left gives 100, 40 gives 40, a time already
// past gives 0. The cap makes the waiting loops look at the interrupt flag again at least every
// 100 ms or so, even when a signal lands just before a read starts.
int32_t msUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
}

// Waits until the receiver holds counts, the connection ends, or waitMs pass
// without a packet arriving.
void awaitCounts(Receiver* receiver, const std::map<std::string, size_t>& counts, int32_t waitMs,
                 const std::atomic<bool>& interrupted) {
  size_t seen = receiver->Total();
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // With waitMs 0 the deadline has already passed, so this loop reads nothing.
  while (!receiver->Has(counts) && !interrupted.load() && Clock::now() < deadline) {
    if (!receiver->Pump(msUntil(deadline))) return;
    // A packet in any channel counts, also one that was not waited for; bytes of an unfinished
    // packet do not. With 2000 ms, a packet after 1500 ms moves the end to 3500 ms.
    if (receiver->Total() != seen) {  // progress: the bound restarts
      seen = receiver->Total();
      deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    }
  }
}

void printDifferences(const std::vector<Difference>& differences, bool json) {
  // Lines printed and lines held back, per channel. Both stay empty with JSON, which prints every
  // difference.
  std::map<std::string, size_t> shown;
  std::map<std::string, size_t> hidden;
  for (const Difference& d : differences) {
    if (json) {
      nlohmann::json line = {{"difference", differenceName(d.kind)},
                             {"channel", d.channel},
                             {"index", d.index}};
      // An extra packet has no recorded side and a missing one no received side, so those keys are
      // left out rather than printed empty.
      if (d.kind != Difference::kExtra) line["expected"] = capturefile::hex(d.expected);
      if (d.kind != Difference::kMissing) line["received"] = capturefile::hex(d.received);
      std::printf("%s\n", line.dump().c_str());
      continue;
    }
    // The count is tested before it grows: the 20th line sees 19 and is printed, the 21st sees 20
    // and is hidden. Of 25 differences in a channel, 5 end up in the closing "more" line.
    if (shown[d.channel]++ >= kLinesPerChannel) {
      ++hidden[d.channel];
      continue;
    }
    std::string line = std::string(differenceName(d.kind)) + " " + d.channel + " #" +
                       std::to_string(d.index) + ":";
    if (d.kind != Difference::kExtra) line += " expected " + capturefile::hex(d.expected);
    if (d.kind == Difference::kChanged) line += ",";
    if (d.kind != Difference::kMissing) line += " received " + capturefile::hex(d.received);
    std::printf("%s\n", line.c_str());
  }
  for (const auto& [channel, count] : hidden) {
    std::printf("... and %zu more differences in %s\n", count, channel.c_str());
  }
}

void printSummary(const ReplayOptions& options, size_t hosts, const Channels& expected,
                  const Channels& received, size_t differences) {
  // Joins the channels of both sides, so a channel that exists on one side alone is still listed,
  // with 0 for the other.
  std::map<std::string, std::pair<size_t, size_t>> counts;  // recorded, received
  for (const auto& [channel, packets] : expected) counts[channel].first = packets.size();
  for (const auto& [channel, packets] : received) counts[channel].second = packets.size();
  if (options.json) {
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [channel, pair] : counts) {
      channels[channel] = {{"recorded", pair.first}, {"received", pair.second}};
    }
    nlohmann::json summary = {{"file", options.file},       {"host", options.hostIndex},
                              {"hosts", hosts},             {"channels", channels},
                              {"differences", differences}, {"matched", differences == 0}};
    // Wrapped in a "summary" key, which lets a reader tell this object from the difference lines
    // before it.
    std::printf("%s\n", nlohmann::json{{"summary", summary}}.dump().c_str());
    return;
  }
  std::string line = "replay: host " + std::to_string(options.hostIndex) + " of " +
                     std::to_string(hosts) + " from " + options.file + ":";
  const char* separator = " ";
  // Gives for instance "answers 5/5, daqx 9/10 packets (received/recorded)". The difference count
  // after it includes lines that printDifferences held back.
  for (const auto& [channel, pair] : counts) {
    line += separator + channel + " " + std::to_string(pair.second) + "/" +
            std::to_string(pair.first);
    separator = ", ";
  }
  line += " packets (received/recorded); ";
  line += differences == 0 ? std::string("everything matched.")
                           : std::to_string(differences) + " differences.";
  std::printf("%s\n", line.c_str());
}

}  // namespace

// Checks the file and the index before connecting, so status 2 leaves the bridge untouched. Once
// connected, a lost connection, a failed send or an interrupt ends the sending early but still
// leads to the comparison, where packets that never came show up as missing.
int runReplay(const ReplayOptions& options, const std::atomic<bool>& interrupted) {
  capturefile::Recording recording;
  std::string error;
  if (!capturefile::readRecording(options.file, &recording, &error)) {
    std::fprintf(stderr, "xelbhost: cannot replay %s: %s\n", options.file.c_str(), error.c_str());
    return 2;
  }
  if (recording.hosts.empty()) {
    std::fprintf(stderr, "xelbhost: cannot replay %s: no host conversation\n",
                 options.file.c_str());
    return 2;
  }
  // The index counts from 1, so it may equal the number of conversations but not exceed it.
  if (options.hostIndex > recording.hosts.size()) {
    std::fprintf(stderr, "xelbhost: cannot replay %s: --host-index %zu, but it holds %zu host "
                 "conversations\n", options.file.c_str(), options.hostIndex,
                 recording.hosts.size());
    return 2;
  }
  const HostScript script = buildHostScript(recording.hosts[options.hostIndex - 1]);
  // Dropped bytes are a warning only: the rest is still played, though differences are to be
  // expected.
  if (script.gapBytes > 0) {
    std::fprintf(stderr, "xelbhost: the capture dropped %llu bytes of this conversation: the "
                 "replay cannot match them\n", static_cast<unsigned long long>(script.gapBytes));
  }
  Connection connection;
  if (!connection.Connect(options.host, options.port, &error)) {
    std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
    return 3;
  }
  // Declared before the receiver, which keeps a pointer to it.
  Channeler channeler;
  PacketCutter sentCutter;
  Receiver receiver(&connection, &channeler);
  auto previousSend = Clock::now();
  // Starting from the first send's own time makes its gap 0, so it goes out without a delay.
  int64_t previousMicros = script.sends.empty() ? 0 : script.sends.front().micros;
  for (const HostSend& send : script.sends) {
    if (interrupted.load() || receiver.Closed()) break;
    // Answers first, clock second: a request may depend on a reply the recorded host already had.
    // If the wait runs out, the send goes ahead all the same.
    awaitCounts(&receiver, send.receivedBefore, options.waitMs, interrupted);
    const auto gap = std::chrono::microseconds(send.micros - previousMicros);
    // The gap runs from the moment the previous send really finished, so lateness is not made up
    // later. Two sends recorded 40 ms apart go out at least 20 ms apart at speed 0.5; at speed 0
    // the due time is already past.
    const auto due = previousSend + std::chrono::duration_cast<Clock::duration>(gap * options.speed);
    // Reading goes on during the gap, so arriving packets are filed and a closed connection ends
    // the wait.
    while (Clock::now() < due && !interrupted.load() && receiver.Pump(msUntil(due))) {
    }
    std::vector<Bytes> packets;
    // A recorded write can hold several packets or part of one, so the bytes are cut here for the
    // channeler while the connection gets them unchanged.
    sentCutter.Add(send.bytes.data(), send.bytes.size(), &packets);
    // Done before the send: otherwise the reply to a Controller open could arrive while its handle
    // is still unknown and be filed as a child's data.
    for (const Bytes& packet : packets) channeler.Sent(packet);
    if (!connection.Send(send.bytes, &error)) {
      std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
      break;
    }
    previousSend = Clock::now();
    previousMicros = send.micros;
  }
  // The receivedBefore counts cover what came before each send; these totals also take in what
  // followed the last one.
  std::map<std::string, size_t> all;
  for (const auto& [channel, packets] : script.received) all[channel] = packets.size();
  awaitCounts(&receiver, all, options.waitMs, interrupted);
  // Whatever still comes at once is extra.
  const auto settle = Clock::now() + std::chrono::milliseconds(kSettleMs);
  // The end is fixed, unlike in awaitCounts, so a bridge that keeps streaming cannot prolong the
  // run.
  while (Clock::now() < settle && !interrupted.load() && receiver.Pump(msUntil(settle))) {
  }
  // Comes after the last read, so whatever the bridge sends in response is not part of the
  // comparison.
  if (script.departed) connection.ShutdownSending();
  const std::vector<Difference> differences = compareChannels(script.received, receiver.received);
  printDifferences(differences, options.json);
  printSummary(options, recording.hosts.size(), script.received, receiver.received,
               differences.size());
  std::fflush(stdout);
  return differences.empty() ? 0 : 1;
}
