// GServerSocketDevice, POSIX half: the record its files share, and what each
// of them offers the others. Private to the device's files:
//   gserversocketdevice_posix.cpp  open and close, the receive thread's life
//   serversocketsend_posix.cpp     sends to the host, lending its socket out
//   serversocketadmit_posix.cpp    accepting, admitting, the waiting host
//   serversockethostlook_posix.cpp the wait for host bytes, looking at a
//                                  silent host
//   serversocketreceive_posix.cpp  the receive thread's loop
// They all trace under the device's one module name.
//
// Thread contract: the record's plain fields are written by the device side
// before the receive thread starts and only read after; the atomics may be
// read anywhere; every other field names its lock (GUARDED_BY) or its one
// thread. Each function below says on which thread it runs.
//
// Lifetimes. The ServerSocketState is shared by the device and its receive
// thread and counted: whichever lets go last frees it, so a receive thread
// that outlives its device never touches freed memory. Descriptors are never
// closed while another thread may still use their number:
//  - the listening socket is shut down (which wakes accept) and closed only
//    after the receive thread has ended;
//  - the client socket is lent to senders under clientGuard; the receive
//    thread withdraws it, shuts it down (waking a blocked send) and closes it
//    only when no sender is inside send() with it.
// After SocketClose has returned the read callback is never called again
// (callbackGuard), so the callback's context may be freed by its owner.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/gdeviceio.h"
#include "framework/gipaddress.h"
#include "framework/gratelimit.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthread.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

namespace serversocket {

inline constexpr char kModule[] = "gserversocketdevice_posix";

constexpr int kInvalidSocket = -1;
constexpr size_t kReceiveBlock = 3000;  // bytes per recv, at most
// A host that stops reading must not hold a sender (the drain thread) in
// send() for ever: the device's Close waits for the drain thread.
constexpr int32_t kSendTimeoutMs = 2000;
// Refused hosts traced per second, at most; the rest are counted.
constexpr uint32_t kRefusedTracesPerSecond = 20;

}  // namespace serversocket

struct ServerSocketState {
  ServerSocketState();
  ~ServerSocketState();
  ServerSocketState(const ServerSocketState&) = delete;
  ServerSocketState& operator=(const ServerSocketState&) = delete;

  // Device side (the thread that opens and closes the device) only.
  std::unique_ptr<GThread> receiveThread;  // null: none running
  int listenToClose = serversocket::kInvalidSocket;  // shut down, closed once the thread has ended

  std::atomic<bool> stopRequested{false};  // set under callbackGuard
  std::atomic<int> listenSocket{serversocket::kInvalidSocket};
  // Written under clientGuard; senders borrow it through a ClientSocketLoan.
  std::atomic<int> clientSocket{serversocket::kInvalidSocket};
  uint16_t port = 0;
  GIPAddress address;     // 0.0.0.0 or ::, every local address
  int openError = 0;      // errno of the socket call that failed the last open; 0: none
  std::string listening;  // where the open socket listens; device side only
  // Set before the receive thread starts: the read callback's context, the
  // filter (null: every peer may be served), how many bytes the reader can
  // take now (null: a block at a time, always), what to call when the host
  // ends its stream before its socket closes (null: closed at once), who
  // hears of the host (null: nobody), and the idle time-out (0: never).
  void* readContext = nullptr;
  GPeerFilter peerFilter = nullptr;
  GReceiveLimit receiveLimit = nullptr;
  GInputEnded inputEnded = nullptr;
  const GServerSocketObserver* observer = nullptr;
  uint32_t idleTimeoutS = 0;
  // Refused hosts: a flood of them must not flood the trace.
  GRateLimit refusedTraces{serversocket::kRefusedTracesPerSecond};

  // Held around each call of the read callback; SocketClose sets
  // stopRequested under it.
  GMutex callbackGuard;
  GDeviceReadCallback readCallback GUARDED_BY(callbackGuard) = nullptr;
  // Held only briefly: lends clientSocket to senders, counts them, and
  // orders shutdown/close of the client socket against them.
  GMutex clientGuard;
  std::condition_variable clientIdle;
  int clientUsers GUARDED_BY(clientGuard) = 0;  // senders inside send() on clientSocket

  // The hand-over gate: when on, after a host has gone the receive thread
  // serves the next host only once the owner has acknowledged that
  // departure (a change count of the host attached state at or past the one
  // the departure produced). Set before the receive thread starts.
  bool handOverGate = false;
  GMutex gateGuard;
  std::condition_variable gateOpened;
  uint32_t acknowledgedCount GUARDED_BY(gateGuard) = 0;

  // Back-pressure: while the reader has no room the receive thread waits
  // here instead of reading; ResumeReceive (room was made) or a stop wakes it.
  GMutex roomGuard;
  std::condition_variable roomMade;
  // Room may have been made since the receive thread last asked.
  bool roomResumed GUARDED_BY(roomGuard) = false;

  // A sender waiting for the host to take more bytes gives up when this moves
  // (OSCancelWrite); cancelFd wakes it from its poll.
  const int cancelFd;
  std::atomic<uint32_t> cancelGeneration{0};

  std::atomic<int> references{1};  // the device's; the receive thread adds one
};

namespace serversocket {

// Drops one reference; the last frees the record. Any thread.
void StateRelease(ServerSocketState* state);

inline void TraceText(const std::string& text, int32_t line,
                      OutputPriority priority = OutputPriority::kInfo,
                      const char* source = __builtin_FILE()) {
  TraceString(10, text, kModule, line, priority, source);
}

// Calls the observer's callbacks where it has them.
class Observe {
 public:
  explicit Observe(const ServerSocketState* state) : observer(state->observer) {}
  void BytesSent(const uint8_t* bytes, size_t count) const {
    if (observer != nullptr && observer->bytesSent != nullptr) observer->bytesSent(bytes, count);
  }
  void BytesReceived(const uint8_t* bytes, size_t count) const {
    if (observer != nullptr && observer->bytesReceived != nullptr) {
      observer->bytesReceived(bytes, count);
    }
  }
  void HostRefused() const {
    if (observer != nullptr && observer->hostRefused != nullptr) observer->hostRefused();
  }
  void HostDeparted() const {
    if (observer != nullptr && observer->hostDeparted != nullptr) observer->hostDeparted();
  }
  void HostAttached(bool attached, uint32_t* changeCount) const {
    if (observer != nullptr && observer->hostAttached != nullptr) {
      observer->hostAttached(attached, changeCount);
    }
  }

 private:
  const GServerSocketObserver* observer;
};

// ---- Sending (serversocketsend_posix.cpp) ----------------------------------
// Makes every sender waiting for the host give up. Any thread.
void CancelSends(ServerSocketState* state);
// Publishes fd as the client socket senders may borrow. Receive thread.
void LendClientSocket(ServerSocketState* state, int fd) EXCLUDES(state->clientGuard);
// Withdraws the client socket from the senders, waits until none still
// uses it, and closes it. Receive thread.
void CloseClientSocket(ServerSocketState* state, int fd) EXCLUDES(state->clientGuard);
// Shuts the client socket down, if any, without withdrawing it: a recv or a
// send on it returns at once. Device side.
void ShutDownClientSocket(ServerSocketState* state) EXCLUDES(state->clientGuard);

// ---- Admission (serversocketadmit_posix.cpp); receive thread ---------------
// A host that connected while another was served: accepted at once, so it
// can be named, held, and served next.
struct WaitingHost {
  int fd = kInvalidSocket;
  sockaddr_storage peer{};
  // False once taking a waiting host failed for a reason that would repeat
  // (no descriptors): the listening socket is left alone until the host in
  // service leaves, so that its readiness cannot spin the wait.
  bool watch = true;
};

// "192.168.0.1:38144", "[::1]:38144"; an IPv4 peer of a dual-stack socket in
// its IPv4 form. Any thread.
std::string FormatAddress(const sockaddr_storage& address);
// The refused hosts that were not traced, in one line; nothing when none.
void TraceRefusedNotShown(uint64_t notShown);
// Accepts the next connection; peer receives its address. On failure error
// receives the errno of the accept that gave up.
int AcceptHost(int listenFd, const ServerSocketState* state, sockaddr_storage* peer, int* error);
// Whether an accepted host may be served. A refused one is closed at once
// (traced within the limit); the host attached state does not move.
bool AdmitHost(ServerSocketState* state, int fd, const sockaddr_storage& peer);
// The listening socket has a connection for us while a host is served:
// takes it in as the waiting host, and says so.
void TakeWaitingHost(ServerSocketState* state, WaitingHost* waiting);
// Tells the observer who was accepted on which of our addresses.
void ReportArrival(ServerSocketState* state, int fd, const sockaddr_storage& peer);

// ---- Host liveness (serversockethostlook_posix.cpp); receive thread --------
// Applies what every served host's socket gets (keep-alive, send time-out,
// no Nagle); failures leave the default.
void ConfigureHostSocket(int fd);

enum class HostWait {
  kReadable,          // recv says what it is: bytes, the host's end, an error, a stop
  kStoppedAnswering,  // output waited for the host and it no longer answers TCP
  kIdle,              // the host sent nothing for the idle time-out
};

// Waits until the host's socket has something for recv, looking at the
// host on its own schedule (HostLookSchedule) whether it still answers, and,
// with an idle time-out, whether the host has sent nothing since idleSince
// for that long. Until a host waits, a host that connects meanwhile is taken
// in as the waiting one (or refused); neither moves the next look.
HostWait WaitForHostBytes(ServerSocketState* state, int fd,
                          std::chrono::steady_clock::time_point idleSince,
                          WaitingHost* waiting);

// ---- The receive thread (serversocketreceive_posix.cpp) --------------------
// The receive thread's GThread work: serves hosts one at a time until a stop
// is requested or accept fails for good, then drops the thread's reference
// to state (the argument).
int32_t ReceiveThreadWork(void* state);

}  // namespace serversocket
