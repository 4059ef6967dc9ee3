// The capture's events on their way from the hooks (capturehooks.cpp) to
// the writer thread (capture.cpp), and the queue's side the hooks use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/gthreadsafety.h"
#include "record/capture.h"

// How long the writer waits for a write's result before it records the write
// as done; only a caller that never gives the result (a fault) makes it wait
// this long.
constexpr auto kCaptureWriteResultWait = std::chrono::seconds(10);

// A write's result, given by the caller after the library call.
struct CaptureWrite {
  GMutex guard;
  std::condition_variable given;
  bool done GUARDED_BY(guard) = false;
  bool refused GUARDED_BY(guard) = false;

  void Give(bool wasRefused) EXCLUDES(guard) {
    {
      GMutexLock lock(guard);
      done = true;
      refused = wasRefused;
    }
    given.notify_all();
  }
  // Writer thread: the result, once given.
  bool WaitRefused() EXCLUDES(guard) {
    GMutexLock lock(guard);
    given.wait_for(lock.Native(), kCaptureWriteResultWait,
                   [this]() REQUIRES(guard) { return done; });
    return refused;
  }
};

namespace capturequeue {

enum class EventType : uint8_t { kAccepted, kReceived, kSent, kDeparted, kStream };

struct Event {
  EventType type = EventType::kStream;
  int64_t seconds = 0;
  int32_t microseconds = 0;
  // Host link: where the bytes start in their direction, and how far the
  // other direction has come (the acknowledgement).
  uint32_t offset = 0;
  uint32_t otherOffset = 0;
  // Every event: how far the host link had come each way before it.
  uint32_t fromHostBefore = 0;
  uint32_t toHostBefore = 0;
  uint32_t peerAddress = 0, localAddress = 0;
  uint16_t peerPort = 0, localPort = 0;
  bool v6 = false;  // the host came over IPv6: the addresses below, not the ones above
  uint8_t peerAddress6[16] = {}, localAddress6[16] = {};
  // Device side.
  CaptureStreamEvent streamEvent = CaptureStreamEvent::kOpen;
  CaptureStreamKind kind = CaptureStreamKind::kUnknown;
  int32_t deviceType = 0;
  uint32_t stream = 0;
  bool refused = false;
  std::shared_ptr<CaptureWrite> write;  // a write whose result comes later
  std::vector<uint8_t> bytes;
};

// Queues event, or drops and counts it when the queue is full; false when
// it was not queued. The host link's offsets advance either way. Any thread.
bool Push(Event&& event);
// Whether a sink is attached or arriving: the hooks copy bytes only then.
bool RecordsBytes();
// While nobody records: the host link moved on by count bytes in type's
// direction (kReceived or kSent), so that a sink joining later gets the
// right sequence numbers.
void HostMovedOn(EventType type, size_t count);

}  // namespace capturequeue
