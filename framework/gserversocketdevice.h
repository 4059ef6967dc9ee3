// GServerSocketDevice: a TCP server on the IPv4 address (0: every local
// address) and port of its port reference, or on the IPv4 or IPv6 address
// given by SetListenAddress (:: listens on both families), serving one host
// at a time.
//
// A receive thread of its own accepts a host, hands every received block
// (at most 3000 bytes) to the read callback and tells its observer when the
// host arrives and leaves. The thread
// starts time-critical (level 4); a read callback may change its level for
// good (the manager makes its loop's passes there at the loop's level, which
// the device library's stream threads started from such a pass inherit).
// Output goes to the connected host through OSWrite (under the device lock)
// or OSWriteRaw (the drain thread, no device lock); with no host connected
// both return -1.
//
// Thread contract: configuration (the Set... calls), Open and Close belong
// to the owning thread; the sends, their cancel, ResumeReceive and
// AcknowledgeDeparture may come from any thread; every callback the device
// calls runs on its receive thread, except bytesSent (the sending thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <string>

#include "framework/gdeviceio.h"
#include "framework/gipaddress.h"

// The device-level record (serversocketstate_posix.h). Shared between the
// device and its receive thread; freed by whichever lets go last.
struct ServerSocketState;

// Decides whether an accepted peer may be served; a refused peer is closed at
// once. An IPv4 peer of a dual-stack socket comes as ::ffff:a.b.c.d. Called
// on the receive thread.
using GPeerFilter = bool (*)(const GIPAddress& address);
// How many bytes the reader (given the read context) can take now; 0 makes
// the receive thread wait for ResumeReceive. Called on the receive thread.
using GReceiveLimit = int32_t (*)(void* readContext);

// The host ended its stream (recv found its end, or with hostReset its
// reset) and every byte it sent has gone to the read callback; the host's
// socket is closed, and the departure told, when this returns. The owner
// may finish what the host sent and let the answers go out meanwhile (a host
// that reset takes none); it must bound its wait and end it when the device
// closes. Called on the receive thread.
using GInputEnded = void (*)(void* readContext, bool hostReset);

// What the device tells the layers above about its host (their counters,
// their capture, the host attached state), through callbacks they register
// with SetObserver. Any member may be null.
struct GServerSocketObserver {
  // A host taken in to be served: its address and port and ours it reached
  // (an IPv4 host of a dual-stack socket in its IPv4 form). Receive thread,
  // before the host's first byte is read.
  void (*hostArrived)(const GIPAddress& peer, uint16_t peerPort, const GIPAddress& local,
                      uint16_t localPort);
  // A peer the filter refused; it was never served. Receive thread.
  void (*hostRefused)();
  // Bytes received from the host, before the read callback. Receive thread.
  void (*bytesReceived)(const uint8_t* bytes, size_t count);
  // Bytes one send handed to the host's socket. The sending thread.
  void (*bytesSent)(const uint8_t* bytes, size_t count);
  // The served host's socket has been closed. Receive thread.
  void (*hostDeparted)();
  // The host attached state moves: true after hostArrived, false after
  // hostDeparted; changeCount receives the state's change count, which the
  // hand-over gate waits for (see SetHandOverGate). Receive thread.
  void (*hostAttached)(bool attached, uint32_t* changeCount);
};

// What the receive thread does when accept fails with error (an errno value).
enum class AcceptErrorKind { kRetry, kRetryAfterPause, kFatal };
AcceptErrorKind ClassifyAcceptError(int error);

// The receive thread's looks at a silent host: every kAnswerCheckMs while
// our output waits for the host; while nothing of ours is outstanding the
// interval doubles up to kAnswerCheckIdleMs, so a silent, idle host costs
// next to no wake-ups. Returns the wait before the next look, in ms.
constexpr int32_t kAnswerCheckMs = 2000;
constexpr int32_t kAnswerCheckIdleMs = 16000;
int32_t NextAnswerCheckMs(int32_t currentMs, bool outputWaits);

// When the receive thread next looks at the served host, kept as a deadline:
// the first look is kAnswerCheckMs after the wait began, each next one
// NextAnswerCheckMs after the last. A wake-up for anything else (a refused
// peer, a host taken in to wait) leaves the deadline where it is, so the
// looks keep their schedule however often other peers connect. Receive
// thread only.
class HostLookSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HostLookSchedule(Clock::time_point waitBegan)
      : intervalMs(kAnswerCheckMs), due(waitBegan + std::chrono::milliseconds(kAnswerCheckMs)) {}
  // Whether the next look is due at now.
  bool Due(Clock::time_point now) const { return now >= due; }
  // How long to wait from now until the next look, in ms (0: due); rounded
  // up, so a wait of that length never wakes before the look is due.
  int32_t WaitMs(Clock::time_point now) const;
  // A look was made at now; outputWaits: it found our output waiting.
  void Looked(Clock::time_point now, bool outputWaits);

 private:
  int32_t intervalMs;
  Clock::time_point due;
};

class GServerSocketDevice : public GDeviceIO {
 public:
  // Runs the base constructor, then OSInitialize; reports a failure of the
  // latter with an unconditional trace.
  explicit GServerSocketDevice(const GPortRef* portRef);
  // Closes the device if it is open, then OSUninitialize.
  ~GServerSocketDevice() override;

  // Port type 5: one reference, IP address 0, port 38144. Other types: none.
  static std::vector<GPortRef> ListAvailablePorts(int32_t portType);

  // Takes effect at the next Open. Owning thread.
  void SetPeerFilter(GPeerFilter filter) { peerFilter = filter; }
  // Listens on this address instead of the port reference's IPv4 address
  // (the port stays the reference's). Takes effect at the next Open. Owning
  // thread.
  void SetListenAddress(const GIPAddress& address) {
    listenAddress = address;
    hasListenAddress = true;
  }
  // After an Open that failed to listen: the errno value of the socket call
  // that failed (EADDRINUSE: another socket listens on the port), 0 when no
  // socket call failed (the device lock, say). Owning thread.
  int OpenError() const;
  // While open: where it listens, as "0.0.0.0:38144" or "[::1]:38144";
  // empty otherwise. Owning thread.
  std::string ListeningText() const;
  // With a receive limit the receive thread never reads more than the reader
  // can take, and while it can take nothing it waits for ResumeReceive (or
  // the close): no received byte is ever dropped, and TCP holds the host
  // back. Takes effect at the next Open. Owning thread.
  void SetReceiveLimit(GReceiveLimit limit) { receiveLimit = limit; }
  // The reader has made room. Any thread; never blocks for long.
  void ResumeReceive();
  // Takes effect at the next Open. Owning thread.
  void SetInputEndedHandler(GInputEnded handler) { inputEnded = handler; }
  // The callbacks that hear of the host's arrival, bytes and departure; the
  // observer must outlive the device. Takes effect at the next Open. Owning
  // thread.
  void SetObserver(const GServerSocketObserver* observer) { this->observer = observer; }
  // With the hand-over gate on, after a host has gone the receive thread
  // waits, before it accepts the next host, until AcknowledgeDeparture has
  // been called with the host attached state's change count that the
  // departure produced (or a later one). Takes effect at the next Open.
  void SetHandOverGate(bool on) { handOverGate = on; }
  // The owner has dropped everything of the host(s) that left up to this
  // change count; the next host may be served. Any thread.
  void AcknowledgeDeparture(uint32_t changeCount);
  // A host that sends nothing for seconds (0: never, the default) is closed
  // with a trace line, as if it had left, and the next host is served. Takes
  // effect at the next Open. Owning thread.
  void SetIdleTimeout(uint32_t seconds) { idleTimeoutS = seconds; }

  static constexpr int32_t kSocketPortType = 5;
  static constexpr uint16_t kServerPort = 38144;

  bool OSInitialize() override;
  void OSUninitialize() override;
  // Listens on the port of the device's own portRef; the argument is unused.
  // -1 with "Error opening device with id <display name>" traced on failure.
  int32_t OSOpen(const GPortRef* portRef) override;
  // Stops listening and ends the receive thread (waits about 2 s at most).
  int32_t OSClose() override;
  int32_t OSControl() override;
  int32_t OSControlArgs(int32_t arg1, int32_t arg2, int32_t arg3) override;
  // One send to the connected host; count receives what was sent. 0 when all
  // of it went, -1 otherwise (count unchanged when no host is connected).
  int32_t OSWrite(const uint8_t* bytes, int32_t* count) override;
  int32_t OSClearIO() override;
  // The drain's send, without the device lock; any thread. Unlike OSWrite it
  // sends all the bytes, waiting (2 s at a time) while the host does not read,
  // for as long as the host stays connected; -1 with count = bytes sent when
  // the host goes, on an error, or once the cancel generation is no longer
  // cancelGeneration.
  int32_t OSWriteRaw(const uint8_t* bytes, int32_t* count, uint32_t cancelGeneration) override;
  // A send of what the connected host's socket takes at once; any thread,
  // no device lock. count receives the bytes sent (0 when none, or no host).
  int32_t OSWriteNow(const uint8_t* bytes, int32_t* count) override;
  // Makes a waiting OSWriteRaw give up; any thread.
  void OSCancelWrite() override;
  uint32_t OSCancelGeneration() override;

 private:
  GPeerFilter peerFilter = nullptr;
  GIPAddress listenAddress;
  bool hasListenAddress = false;
  GReceiveLimit receiveLimit = nullptr;
  GInputEnded inputEnded = nullptr;
  const GServerSocketObserver* observer = nullptr;
  bool handOverGate = false;
  uint32_t idleTimeoutS = 0;
  // Takes the device lock (1 ms) for a device that owns its port; true when
  // taken. A device that does not own its port gets it released again.
  bool LockOwnedDevice();
  ServerSocketState* State() const { return static_cast<ServerSocketState*>(osData); }
};
