// xelbhost replay: plays one recorded host conversation of a capture against
// a running bridge and compares what comes back with what the host received
// in the recording, channel by channel (replayscript.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ReplayOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 38144;
  std::string file;
  double speed = 1.0;     // recorded spacing multiplied by this; 0: back to back
  size_t hostIndex = 1;   // which recorded host conversation, from 1
  bool json = false;
  int32_t waitMs = 2000;  // how long to wait for what the recording shows came
  bool help = false;
};

// True when the first word after the global options is "replay".
bool isReplayCommand(const std::vector<std::string>& args);
// Parses argv[1..] of a replay; false with a message in *error.
bool parseReplayCommandLine(const std::vector<std::string>& args, ReplayOptions* options,
                            std::string* error);
// Runs the replay and returns the exit status: 0 everything matched, 1
// something differed, 2 the file cannot be replayed, 3 no connection.
int runReplay(const ReplayOptions& options, const std::atomic<bool>& interrupted);

extern const char kReplayUsage[];
