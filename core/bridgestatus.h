// The running bridge at one moment, as one plain struct: what the status
// command prints and the status window's details show. Nothing here points
// into the manager's state; every field is a copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/counters.h"

struct BridgeStatusHost {
  bool connected = false;
  std::string address;         // the peer's address; kept after it left
  uint16_t port = 0;           // the peer's port
  int64_t connectedSince = 0;  // seconds since the epoch (UTC); 0 before the first host
  uint64_t served = 0;         // hosts served since start-up
  uint64_t refused = 0;        // peers refused by the allow list since start-up
};

// An open child of the Controller (an entry of the device table).
struct BridgeStatusChild {
  uint32_t handle = 0;     // the host's handle for it
  int32_t deviceType = 0;  // the library's device type
  std::string name;        // the device name its stream was opened with; empty if unknown
};

// Where the bridge is in its life: "starting" (the start-up runs),
// "serving" (it listens and serves hosts), "failed" (the start-up failed;
// the program ends, or its window stays to say why) and "stopping" (the
// shutdown has begun).
const char* bridgeStateName();

struct BridgeStatus {
  // The program.
  std::string version;          // the program's version ("1.35")
  std::string state;            // bridgeStateName() when the snapshot was taken
  int64_t pid = 0;
  int64_t startedAt = 0;        // seconds since the epoch (UTC)
  uint64_t uptimeSeconds = 0;
  std::string listenAddress;    // "0.0.0.0", "::", "127.0.0.1"
  uint16_t port = 0;
  std::vector<std::string> allow;  // the allow list's blocks ("10.0.0.0/8"); empty: every peer
  uint32_t idleTimeoutS = 0;    // 0: none
  std::string libraryFile;      // the device library loaded; empty when none
  std::string libraryVersion;   // "MM.mm"; empty when none
  std::string device;           // the Corvane asked for (--device); empty: the first listed

  BridgeStatusHost host;

  bool daqxOpen = false;
  std::string daqxDevice;       // the device the open DAQX stream belongs to

  bool controllerOpen = false;
  uint32_t controllerHandle = 0;
  std::vector<BridgeStatusChild> children;

  CounterValues sinceStart;     // the counters since start-up
  CounterValues sinceHost;      // since the current (or last) host arrived
  std::vector<CounterStream> streams;  // the open device streams, each since its open

  int32_t writeBufferUsed = 0;      // bytes waiting for the host
  int32_t writeBufferCapacity = 0;  // 0 while the server is not open
};

// Gathers the bridge's state now. Any thread but the relay's: it takes the
// manager state lock (the device table) and the host connection's send
// guard for a moment each; a lock not taken in time leaves its part empty.
BridgeStatus mgrStatusSnapshot();

// Platform half (bridgestatus_posix.cpp): this process's id.
int64_t bridgeProcessId();
