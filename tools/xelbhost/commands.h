// The command line of xelbhost: options, then host actions run in order on
// one connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/xelbhost/packets.h"

enum class ActionKind {
  kInit,            // init
  kControllerOpen,  // controller open HANDLE [--no-stream]
  kOpen,            // open NAME HANDLE
  kClose,           // close HANDLE
  kQuery,           // query
  kSwitch,          // switch
  kDaq,             // daq HEX...
  kSend,            // send HANDLE HEX...
  kRaw,             // raw HEX...
  kMonitor,         // monitor [MS]
};

struct Action {
  ActionKind kind;
  uint32_t handle = 0;
  bool stream = true;    // controller open: also open the DAQX stream
  std::string name;      // open
  Bytes bytes;           // daq payload, send data, raw bytes
  int64_t durationMs = -1;  // monitor: -1 until interrupted
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 38144;
  bool json = false;
  int32_t waitMs = 2000;  // how long to wait for each reply
  bool help = false;
  std::vector<Action> actions;
};

// Parses argv[1..]; false with a message in *error on bad input.
bool parseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error);

extern const char kUsage[];
