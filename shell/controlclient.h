// The client half of the control socket (core/controlsocket.h): finds the
// bridge of a port in the runtime folder the bridge uses, asks it, and reads
// its answer. Takes no lock and starts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ControlResult {
  kOk,
  kNotRunning,  // no bridge answers on that port (no socket, or a stale one)
  kFailed,      // the bridge or the folder refused, or the link broke: error says why
};

// The whole status reply (one JSON object). Waits at most a few seconds.
ControlResult controlClientStatus(const std::string& folder, uint16_t port, std::string* reply,
                                  std::string* error);

// Asks the bridge of port to bring its window forward: kOk once it did, kFailed
// (error says why) from a headless bridge. Waits at most a few seconds.
ControlResult controlClientShow(const std::string& folder, uint16_t port, std::string* error);

// Called for each frame of a live capture; false stops the capture (the
// output failed, error set by the handler).
using ControlFrameHandler = bool (*)(int64_t seconds, int32_t microseconds, const uint8_t* frame,
                                     size_t length, void* context);
// Called after each batch of frames handed over (the moment to flush).
using ControlBatchHandler = void (*)(void* context);
// Asks for a live capture and hands every frame over until SIGINT or SIGTERM
// arrives (interrupted set), the bridge ends it (the bridge stopped), or a
// handler returns false (kFailed). Blocks SIGINT and SIGTERM for the process
// while it runs.
ControlResult controlClientCapture(const std::string& folder, uint16_t port,
                                   ControlFrameHandler onFrame, ControlBatchHandler onBatch,
                                   void* context, bool* interrupted, std::string* error);

// The ports whose bridge answers in folder, ascending.
std::vector<uint16_t> controlClientRunningPorts(const std::string& folder);
