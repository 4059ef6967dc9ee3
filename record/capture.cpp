// The capture's queue, its writer thread and the frames it builds (the
// hooks that fill the queue: capturehooks.cpp).
//
// The hooks copy each event with its time stamp into the queue under
// queueGuard, held only for a push (no allocation, no I/O under it). The
// host link's byte offsets each way are counted there too, dropped events
// included, so the TCP sequence numbers of a frame always say where its
// bytes belong and a reader sees a gap, not a wrong stream, when frames were
// dropped.
//
// The writer thread alone owns the conversations' state (the served host's
// ends, the open streams) and the sinks.
//
// While no sink is attached the capture only follows the state a sink that
// joins later needs: the host's arrival and departure, the streams' opens
// and closes, and how far the host link has come each way. The bytes of the
// host link and of the streams are then neither copied nor queued, so an
// idle capture costs the relay one short lock per host link transfer.
#include "record/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "record/captureevent.h"
#include "record/captureframes.h"
#include "framework/gratelimit.h"
#include "framework/gstringutils.h"
#include "framework/gthread.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "capture";

constexpr uint32_t kClientIsn = 0x10000000;  // the host's made-up initial sequence number
constexpr uint32_t kServerIsn = 0x20000000;  // the bridge's
constexpr size_t kMaxSegment = 16384;        // TCP payload bytes per frame, at most
constexpr size_t kMaxDatagram = 60000;       // device event bytes per datagram, at most

// How long the stop waits for the writer once its sinks were given up: only
// a write the system itself holds (a stalled disk) takes longer.
constexpr auto kAbandonedWriterWait = std::chrono::seconds(1);

using capturequeue::Event;
using capturequeue::EventType;

// ---- Shared between the hooks and the writer: under queueGuard -------------
// Made once and never freed: a writer left behind by a stop (blocked in the
// system) may wake while the process exits, and must still find them.
GMutex& queueGuard = *new GMutex;
std::condition_variable& queueFilled = *new std::condition_variable;
std::deque<Event>& queue GUARDED_BY(queueGuard) = *new std::deque<Event>;
size_t queuedBytes GUARDED_BY(queueGuard) = 0;
CaptureLimits limits GUARDED_BY(queueGuard);
bool stopping GUARDED_BY(queueGuard) = false;
// The writer of this run owns the queue and the sinks.
uint64_t currentRun GUARDED_BY(queueGuard) = 0;
// The current run's writer has closed its sinks.
bool writerEnded GUARDED_BY(queueGuard) = true;
std::condition_variable& writerEndedSignal = *new std::condition_variable;
// Bytes the host sent so far (its connection), and sent to it so far.
uint32_t fromHostOffset GUARDED_BY(queueGuard) = 0;
uint32_t toHostOffset GUARDED_BY(queueGuard) = 0;
// Attached, not yet taken by the writer.
std::vector<std::unique_ptr<CaptureSink>>& arriving GUARDED_BY(queueGuard) =
    *new std::vector<std::unique_ptr<CaptureSink>>;
// Whether a sink is attached or arriving: written under queueGuard, read by
// the hooks without it to skip the bytes nobody records.
std::atomic<bool> recording{false};

std::atomic<bool> started{false};
std::atomic<uint64_t> droppedTotal{0};
std::atomic<uint64_t> writtenTotal{0};
std::atomic<uint64_t> droppedUnreported{0};
GMutex& dropReportGuard = *new GMutex;
// A drop line at most once a second; one said at once (the stop) starts the
// second again. Taken under dropReportGuard, so a forced line's reset and
// admission go together.
GRateLimit& dropReports GUARDED_BY(dropReportGuard) = *new GRateLimit(1);

std::thread writer;  // started and joined by the control functions

void reportDropped(bool now) {
  GMutexLock guard(dropReportGuard);
  // Only a line said starts a second: nothing to say, nothing admitted.
  if (droppedUnreported.load() == 0) {
    return;
  }
  if (now) {
    dropReports.Reset();
  }
  if (!dropReports.Admit(nullptr)) {
    return;
  }
  const uint64_t dropped = droppedUnreported.exchange(0);
  if (dropped == 0) {
    return;
  }
  TraceString(10,
              "The capture dropped " + CountOf(dropped, "frame", "frames") +
                  ": it could not keep up (" + std::to_string(droppedTotal.load()) +
                  " since it started).",
              kModule, __LINE__, OutputPriority::kWarning);
}

// Queues event, or drops and counts it when the queue is full. The host
// offsets advance either way (sent and received data only).
bool push(Event&& event) {
  bool dropped = false;
  {
    GMutexLock guard(queueGuard);
    if (stopping) {
      return false;
    }
    uint32_t* own = nullptr;
    uint32_t* other = nullptr;
    if (event.type == EventType::kReceived) {
      own = &fromHostOffset;
      other = &toHostOffset;
    } else if (event.type == EventType::kSent) {
      own = &toHostOffset;
      other = &fromHostOffset;
    } else if (event.type == EventType::kAccepted) {
      fromHostOffset = 0;
      toHostOffset = 0;
    } else if (event.type == EventType::kDeparted) {
      event.offset = fromHostOffset;
      event.otherOffset = toHostOffset;
    }
    event.fromHostBefore = fromHostOffset;
    event.toHostBefore = toHostOffset;
    if (own != nullptr) {
      event.offset = *own;
      event.otherOffset = *other;
      *own += static_cast<uint32_t>(event.bytes.size());
    }
    if (queue.size() >= limits.maxFrames ||
        queuedBytes + event.bytes.size() > limits.maxBytes) {
      dropped = true;
    } else {
      queuedBytes += event.bytes.size();
      queue.push_back(std::move(event));
    }
  }
  if (dropped) {
    droppedTotal.fetch_add(1, std::memory_order_relaxed);
    droppedUnreported.fetch_add(1, std::memory_order_relaxed);
    reportDropped(false);
    return false;
  }
  queueFilled.notify_one();
  if (droppedUnreported.load(std::memory_order_relaxed) != 0) {
    reportDropped(false);  // the count since the last line, when it is due
  }
  return true;
}

// ---- The writer thread's state ----------------------------------------------

struct HostState {
  bool present = false;
  uint32_t peerAddress = 0, localAddress = 0;
  uint16_t peerPort = 0, localPort = 0;
  uint32_t fromHostEnd = 0;  // offsets past the last bytes written each way
  uint32_t toHostEnd = 0;
  bool v6 = false;
  uint8_t peerAddress6[16] = {}, localAddress6[16] = {};
};

struct StreamState {
  CaptureStreamKind kind = CaptureStreamKind::kUnknown;
  int32_t deviceType = 0;
  std::string name;
};

struct SinkEntry {
  std::unique_ptr<CaptureSink> sink;
  bool needsState = true;  // the next frame is preceded by the current state
};

class Writer {
 public:
  explicit Writer(uint64_t run) : run(run) {}

  void Run() {
    BlockTerminationSignals();  // this thread may block in a sink
    std::deque<Event> batch;
    for (;;) {
      bool finish = false;
      {
        GMutexLock lock(queueGuard);
        queueFilled.wait(lock.Native(), [this]() REQUIRES(queueGuard) {
          return stopping || currentRun != run || !queue.empty() || !arriving.empty();
        });
        if (currentRun != run) {
          break;  // left behind by a stop; a later run owns the queue now
        }
        batch.swap(queue);
        queuedBytes = 0;
        for (auto& sink : arriving) {
          sinks.push_back(SinkEntry{std::move(sink), true});
        }
        arriving.clear();
        finish = stopping;
      }
      for (const Event& event : batch) {
        Handle(event);
      }
      batch.clear();
      for (SinkEntry& entry : sinks) {
        entry.sink->Flush();
      }
      if (sinks.empty()) {
        GMutexLock lock(queueGuard);
        if (arriving.empty() && currentRun == run) {
          recording.store(false, std::memory_order_relaxed);
        }
      }
      if (finish) {
        break;
      }
    }
    sinks.clear();  // closes the files
    GMutexLock lock(queueGuard);
    if (currentRun == run) {
      writerEnded = true;
      writerEndedSignal.notify_all();
    }
  }

 private:
  void Handle(const Event& event) {
    Prepare(event);
    switch (event.type) {
      case EventType::kAccepted:
        host = HostState{true, event.peerAddress, event.localAddress, event.peerPort,
                         event.localPort, 0, 0, event.v6, {}, {}};
        std::memcpy(host.peerAddress6, event.peerAddress6, sizeof host.peerAddress6);
        std::memcpy(host.localAddress6, event.localAddress6, sizeof host.localAddress6);
        Emit(event, Handshake(0, 0));
        break;
      case EventType::kReceived:
      case EventType::kSent:
        if (host.present) {
          Emit(event, Data(event));
        }
        break;
      case EventType::kDeparted:
        if (host.present) {
          Emit(event, Farewell(event.offset, event.otherOffset));
          host.present = false;
        }
        break;
      case EventType::kStream:
        Stream(event);
        break;
    }
  }

  // One segment of the host link, from the host or to it.
  std::vector<uint8_t> Segment(bool fromHost, uint32_t seq, uint32_t ack, uint8_t flags,
                               const uint8_t* payload = nullptr, size_t length = 0) {
    const uint16_t sourcePort = fromHost ? host.peerPort : host.localPort;
    const uint16_t destinationPort = fromHost ? host.localPort : host.peerPort;
    if (host.v6) {
      return frames.Tcp6(fromHost ? host.peerAddress6 : host.localAddress6, sourcePort,
                         fromHost ? host.localAddress6 : host.peerAddress6, destinationPort,
                         seq, ack, flags, payload, length);
    }
    return frames.Tcp(fromHost ? host.peerAddress : host.localAddress, sourcePort,
                      fromHost ? host.localAddress : host.peerAddress, destinationPort, seq, ack,
                      flags, payload, length);
  }

  // SYN, SYN-ACK, ACK that leave the next sequence numbers at the given
  // offsets (0 at accept; further on for a sink that joins later).
  std::vector<std::vector<uint8_t>> Handshake(uint32_t fromHost, uint32_t toHost) {
    const uint32_t client = kClientIsn + fromHost;
    const uint32_t server = kServerIsn + toHost;
    return {
        Segment(true, client, 0, kTcpSyn),
        Segment(false, server, client + 1, kTcpSyn | kTcpAck),
        Segment(true, client + 1, server + 1, kTcpAck),
    };
  }

  std::vector<std::vector<uint8_t>> Data(const Event& event) {
    const bool fromHost = event.type == EventType::kReceived;
    std::vector<std::vector<uint8_t>> out;
    const uint8_t* bytes = event.bytes.data();
    const size_t length = event.bytes.size();
    const uint32_t ownIsn = fromHost ? kClientIsn : kServerIsn;
    const uint32_t otherIsn = fromHost ? kServerIsn : kClientIsn;
    for (size_t at = 0; at < length; at += kMaxSegment) {
      const size_t piece = std::min(kMaxSegment, length - at);
      const uint32_t offset = event.offset + static_cast<uint32_t>(at);
      out.push_back(Segment(fromHost, ownIsn + 1 + offset, otherIsn + 1 + event.otherOffset,
                            kTcpPsh | kTcpAck, bytes + at, piece));
    }
    const uint32_t end = event.offset + static_cast<uint32_t>(length);
    (fromHost ? host.fromHostEnd : host.toHostEnd) = end;
    return out;
  }

  std::vector<std::vector<uint8_t>> Farewell(uint32_t fromHost, uint32_t toHost) {
    const uint32_t client = kClientIsn + 1 + fromHost;
    const uint32_t server = kServerIsn + 1 + toHost;
    return {
        Segment(true, client, server, kTcpFin | kTcpAck),
        Segment(false, server, client + 1, kTcpFin | kTcpAck),
        Segment(true, client + 1, server + 1, kTcpAck),
    };
  }

  std::vector<uint8_t> DeviceFrame(CaptureStreamEvent what, uint32_t stream,
                                   const StreamState& state, bool refused, const uint8_t* bytes,
                                   size_t length) {
    uint8_t head[kDeviceHeaderLength] = {};
    head[kDeviceHeaderVersion] = kDeviceHeaderVersionValue;
    head[kDeviceHeaderEvent] = static_cast<uint8_t>(what);
    head[kDeviceHeaderKind] = static_cast<uint8_t>(state.kind);
    head[kDeviceHeaderStatus] = refused ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
      head[kDeviceHeaderStream + i] = static_cast<uint8_t>(stream >> (8 * i));
      head[kDeviceHeaderType + i] =
          static_cast<uint8_t>(static_cast<uint32_t>(state.deviceType) >> (8 * i));
    }
    const bool toDevice = what != CaptureStreamEvent::kRead;
    return frames.Udp(toDevice ? kDeviceBridgeAddress : kDeviceLibraryAddress,
                      toDevice ? kDeviceLibraryAddress : kDeviceBridgeAddress, kDevicePort, head,
                      sizeof head, bytes, length);
  }

  void Stream(const Event& event) {
    std::vector<std::vector<uint8_t>> out;
    if (event.streamEvent == CaptureStreamEvent::kOpen) {
      StreamState state{event.kind, event.deviceType,
                        std::string(event.bytes.begin(), event.bytes.end())};
      out.push_back(DeviceFrame(CaptureStreamEvent::kOpen, event.stream, state, event.refused,
                                event.bytes.data(), event.bytes.size()));
      if (!event.refused) {
        streams[event.stream] = std::move(state);
      }
      Emit(event, std::move(out));
      return;
    }
    const auto found = streams.find(event.stream);
    const StreamState state = found != streams.end() ? found->second : StreamState();
    if (event.streamEvent == CaptureStreamEvent::kClose) {
      out.push_back(DeviceFrame(CaptureStreamEvent::kClose, event.stream, state, false, nullptr, 0));
      if (found != streams.end()) {
        streams.erase(found);
      }
    } else {
      const size_t length = event.bytes.size();
      size_t at = 0;
      const bool refused = event.write != nullptr ? event.write->WaitRefused() : event.refused;
      do {
        const size_t piece = std::min(kMaxDatagram, length - at);
        out.push_back(DeviceFrame(event.streamEvent, event.stream, state, refused,
                                  event.bytes.data() + at, piece));
        at += piece;
      } while (at < length);
    }
    Emit(event, std::move(out));
  }

  // The current state as frames, for a sink that starts now.
  // The host link's ends are the event's own: while nothing recorded, its
  // bytes were counted but never queued.
  std::vector<std::vector<uint8_t>> State(const Event& event) {
    std::vector<std::vector<uint8_t>> out;
    if (host.present) {
      out = Handshake(event.fromHostBefore, event.toHostBefore);
    }
    for (const auto& [stream, state] : streams) {
      out.push_back(DeviceFrame(CaptureStreamEvent::kOpen, stream, state, false,
                                reinterpret_cast<const uint8_t*>(state.name.data()),
                                state.name.size()));
    }
    return out;
  }

  // Before an event: a sink that reached its bound begins a new file, and a
  // sink that starts (attached, rotated) gets the state as it stands.
  void Prepare(const Event& event) {
    std::vector<std::vector<uint8_t>> state;
    bool stateBuilt = false;
    for (auto entry = sinks.begin(); entry != sinks.end();) {
      bool failed = false;
      if (entry->sink->Full()) {
        failed = !entry->sink->Rotate();
        entry->needsState = true;
      }
      if (!failed && entry->needsState) {
        if (!stateBuilt) {
          state = State(event);
          stateBuilt = true;
        }
        for (const auto& frame : state) {
          failed = failed || !entry->sink->Write(event.seconds, event.microseconds, frame.data(),
                                                 frame.size());
        }
        entry->needsState = false;
      }
      entry = failed ? Drop(entry) : entry + 1;
    }
  }

  void Emit(const Event& event, const std::vector<std::vector<uint8_t>>& out) {
    for (auto entry = sinks.begin(); entry != sinks.end();) {
      bool failed = false;
      for (const auto& frame : out) {
        failed = failed || !entry->sink->Write(event.seconds, event.microseconds, frame.data(),
                                               frame.size());
      }
      entry = failed ? Drop(entry) : entry + 1;
    }
    writtenTotal.fetch_add(out.size(), std::memory_order_relaxed);
  }

  std::vector<SinkEntry>::iterator Drop(std::vector<SinkEntry>::iterator entry) {
    TraceString(10, "The capture to " + entry->sink->Name() + " stopped: " + entry->sink->Error(),
                kModule, __LINE__);
    return sinks.erase(entry);
  }

  const uint64_t run;
  CaptureFrameBuilder frames;
  HostState host;
  std::map<uint32_t, StreamState> streams;
  std::vector<SinkEntry> sinks;
};

}  // namespace

void captureStart(const CaptureLimits& newLimits) {
  if (started.load()) {
    return;
  }
  captureSinksResume();
  uint64_t run = 0;
  {
    GMutexLock guard(queueGuard);
    run = ++currentRun;
    writerEnded = false;
    limits = newLimits;
    stopping = false;
    queue.clear();
    queuedBytes = 0;
    fromHostOffset = 0;
    toHostOffset = 0;
  }
  droppedTotal.store(0);
  writtenTotal.store(0);
  droppedUnreported.store(0);
  writer = std::thread([run] { Writer(run).Run(); });
  started.store(true);
}

void captureAttach(std::unique_ptr<CaptureSink> sink) {
  if (sink == nullptr) {
    return;
  }
  {
    GMutexLock guard(queueGuard);
    arriving.push_back(std::move(sink));
    recording.store(true, std::memory_order_relaxed);
  }
  queueFilled.notify_one();
}

void captureStop() {
  if (!started.exchange(false)) {
    return;
  }
  bool ended = false;
  {
    GMutexLock lock(queueGuard);
    stopping = true;
    queueFilled.notify_one();
    const auto isEnded = []() REQUIRES(queueGuard) { return writerEnded; };
    const auto wait = std::chrono::milliseconds(kCaptureStopWaitMs);
    ended = writerEndedSignal.wait_for(lock.Native(), wait, isEnded);
    if (!ended) {
      // A reader that stalls: its sink gives up, the writer closes the rest.
      lock.Unlock();
      captureSinksAbandon();
      lock.Lock();
      ended = writerEndedSignal.wait_for(lock.Native(), kAbandonedWriterWait, isEnded);
    }
  }
  if (ended) {
    writer.join();
  } else {
    writer.detach();
    Trace(10, "The capture's writer is held in a write (a stalled disk?): the capture stops "
              "without it; its last frames are lost.",
          kModule, __LINE__, OutputPriority::kWarning);
  }
  {
    GMutexLock guard(queueGuard);
    if (!ended) {
      ++currentRun;  // the writer left behind owns nothing from now on
      queue.clear();
      queuedBytes = 0;
    }
    arriving.clear();
    recording.store(false, std::memory_order_relaxed);
  }
  reportDropped(true);
}

bool captureIsStarted() { return started.load(std::memory_order_relaxed); }

bool captureIsRecording() {
  return captureIsStarted() && recording.load(std::memory_order_relaxed);
}

uint64_t captureDroppedFrames() { return droppedTotal.load(); }

uint64_t captureWrittenFrames() { return writtenTotal.load(); }

namespace capturequeue {

bool Push(Event&& event) { return push(std::move(event)); }

bool RecordsBytes() { return recording.load(std::memory_order_relaxed); }

void HostMovedOn(EventType type, size_t count) {
  GMutexLock guard(queueGuard);
  (type == EventType::kReceived ? fromHostOffset : toHostOffset) += static_cast<uint32_t>(count);
}

}  // namespace capturequeue
