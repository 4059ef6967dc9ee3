// A live capture over the control socket: a capture sink whose frames wait,
// encoded for the wire (controlsocket.h), in a bounded channel until the
// control server's thread sends them to the client.
//
// The capture's writer thread offers frames and never waits for the client:
// when the channel holds its bound, the frame is dropped and counted. So a
// client that stalls costs frames of its own capture, never the writer (nor,
// through the capture's own bounded queue, the relay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/gthreadsafety.h"
#include "record/capture.h"

class ControlCaptureChannel {
 public:
  // wake(context) is called (on the writer thread, under the channel's
  // lock) when frames arrive in an empty channel; it must only post and
  // return. None is called once Close has returned.
  using Wake = void (*)(void* context);
  ControlCaptureChannel(size_t maxBytes, Wake wake, void* context);
  ControlCaptureChannel(const ControlCaptureChannel&) = delete;
  ControlCaptureChannel& operator=(const ControlCaptureChannel&) = delete;

  // Writer thread. False once the channel is closed (the client left).
  bool Offer(int64_t seconds, int32_t microseconds, const uint8_t* frame, size_t length)
      EXCLUDES(guard_);
  // Server thread: appends every waiting encoded frame to out.
  void TakeAll(std::string* out) EXCLUDES(guard_);
  // Server thread: the client left; later offers fail.
  void Close() EXCLUDES(guard_);
  uint64_t Offered() const EXCLUDES(guard_);  // frames offered, dropped ones included
  uint64_t Dropped() const EXCLUDES(guard_);  // frames dropped at the bound

 private:
  const size_t maxBytes_;
  const Wake wake_;
  void* const context_;
  mutable GMutex guard_;
  std::string waiting_ GUARDED_BY(guard_);
  bool closed_ GUARDED_BY(guard_) = false;
  uint64_t offered_ GUARDED_BY(guard_) = 0;
  uint64_t dropped_ GUARDED_BY(guard_) = 0;
};

// The sink the capture's writer owns; name is for its trace lines.
std::unique_ptr<CaptureSink> controlCaptureSink(std::shared_ptr<ControlCaptureChannel> channel,
                                                const std::string& name);
