// GServerSocketDevice, POSIX half: the listening socket, the receive thread
// and sends to the connected host, on BSD sockets and pthreads.
//
// Lifetimes. The ServerSocketState is shared by the device and its receive
// thread and counted: whichever lets go last frees it, so a receive thread
// that outlives its device never touches freed memory. Descriptors are never
// closed while another thread may still use their number:
//  - the listening socket is shut down (which wakes accept) and closed only
//    after the receive thread has ended;
//  - the client socket is handed out to senders under clientGuard; the
//    receive thread withdraws it, shuts it down (waking a blocked send) and
//    closes it only when no sender is inside send() with it.
// After SocketClose has returned the read callback is never called again
// (callbackGuard), so the callback's context may be freed by its owner.
#include <errno.h>
#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with tcpi_snd_wnd (glibc's copy lacks it)
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "framework/gipaddress.h"
#include "framework/gratelimit.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthread.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "gserversocketdevice_posix";

constexpr int kInvalidSocket = -1;
constexpr size_t kReceiveBlock = 3000;           // bytes per recv, at most
// The read callback may do its owner's whole work on this thread (the
// manager makes a loop pass here: framing, replies, device library calls,
// traces), so the stack has room for that; only pages touched cost memory.
constexpr size_t kReceiveThreadStack = 1024 * 1024;  // bytes
// The level the receive thread starts at (time critical); the read callback
// may leave it at another (see the header).
constexpr int32_t kReceiveThreadLevel = 4;
constexpr int32_t kCloseWaitPolls = 201;         // x 10 ms: about 2 s
constexpr int32_t kCloseWaitPollMs = 10;
constexpr int kBacklog = 1;
// A host that stops reading must not hold a sender (the drain thread) in
// send() for ever: the device's Close waits for the drain thread.
constexpr int32_t kSendTimeoutMs = 2000;
// A host whose machine went away without closing the connection is noticed
// by TCP keep-alive while nothing waits for it: probes after 30 s of
// silence, every 5 s, 4 of them, so it is gone within about a minute.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 4;
// Keep-alive stays silent while output waits for the host (the kernel
// retransmits or probes a closed window instead, for a quarter of an hour),
// so the receive thread looks at the connection itself every few seconds
// without host bytes (LookAtHost; the interval is NextAnswerCheckMs). A host
// that has closed its window but answers the probes is paused, not gone, and
// keeps its connection for as long as it answers.
// Our data unacknowledged and retransmitted, no ACK at all for this long.
constexpr uint32_t kUnacknowledgedLimitMs =
    (kKeepAliveIdleS + kKeepAliveIntervalS * kKeepAliveProbes + 10) * 1000u;
// The host's window closed and this many probes of it went unanswered.
constexpr uint8_t kUnansweredWindowProbes = 2;
// accept() failing for want of descriptors is retried after this pause.
constexpr int32_t kAcceptPauseMs = 100;
// Refused hosts traced per second, at most; the rest are counted.
constexpr uint32_t kRefusedTracesPerSecond = 20;

}  // namespace

struct ServerSocketState {
  ServerSocketState() : cancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ServerSocketState() {
    if (listenToClose != kInvalidSocket) {
      close(listenToClose);
    }
    if (cancelFd >= 0) {
      close(cancelFd);
    }
  }

  // Device side (the thread that opens and closes the device) only.
  pthread_t receiveThread{};
  bool hasReceiveThread = false;
  int listenToClose = kInvalidSocket;  // shut down, closed once the thread has ended

  std::atomic<bool> stopRequested{false};   // set under callbackGuard
  std::atomic<bool> threadFinished{false};  // the receive thread's last act
  std::atomic<int> listenSocket{kInvalidSocket};
  std::atomic<int> clientSocket{kInvalidSocket};  // written under clientGuard
  uint16_t port = 0;
  GIPAddress address;     // 0.0.0.0 or ::, every local address
  int openError = 0;      // errno of the socket call that failed the last open; 0: none
  std::string listening;  // where the open socket listens; device side only
  int32_t priorityLevel = kReceiveThreadLevel;
  // Copies of the device's callback; set before the receive thread starts.
  GDeviceReadCallback readCallback = nullptr;
  void* readContext = nullptr;
  GPeerFilter peerFilter = nullptr;  // null: every peer may be served
  // How many bytes the reader can take now (null: a block at a time, always).
  GReceiveLimit receiveLimit = nullptr;
  // Called when the host ends its stream, before its socket closes (null:
  // closed at once). Set before the receive thread starts.
  GInputEnded inputEnded = nullptr;
  const GServerSocketObserver* observer = nullptr;  // null: nobody listens
  // A host that sends nothing for this long is closed; 0: never. Set before
  // the receive thread starts.
  uint32_t idleTimeoutS = 0;
  // Refused hosts: a flood of them must not flood the trace.
  GRateLimit refusedTraces{kRefusedTracesPerSecond};

  // Held around each call of the read callback; SocketClose sets
  // stopRequested under it.
  std::mutex callbackGuard;
  // Held only briefly: hands clientSocket out to senders, counts them, and
  // orders shutdown/close of the client socket against them.
  std::mutex clientGuard;
  std::condition_variable clientIdle;
  int clientUsers = 0;  // senders inside send() on clientSocket

  // The hand-over gate: when on, after a host has gone the receive thread
  // serves the next host only once the owner has acknowledged that
  // departure (a change count of the host attached state at or past the one
  // the departure produced). Set before the receive thread starts.
  bool handOverGate = false;
  std::mutex gateGuard;
  std::condition_variable gateOpened;
  uint32_t acknowledgedCount = 0;  // under gateGuard

  // Back-pressure: while the reader has no room the receive thread waits
  // here instead of reading; ResumeReceive (room was made) or a stop wakes it.
  std::mutex roomGuard;
  std::condition_variable roomMade;
  bool roomResumed = false;  // under roomGuard: room may have been made since the last look

  // A sender waiting for the host to take more bytes gives up when this moves
  // (OSCancelWrite); cancelFd wakes it from its poll.
  const int cancelFd;
  std::atomic<uint32_t> cancelGeneration{0};

  std::atomic<int> references{1};  // the device's; the receive thread adds one
};

namespace {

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

void StateRelease(ServerSocketState* state) {
  if (state->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete state;
  }
}

void TraceText(const std::string& text, int32_t line,
               OutputPriority priority = OutputPriority::kInfo) {
  TraceString(10, text, kModule, line, priority);
}

// The refused hosts that were not traced, in one line; nothing when none.
void TraceRefusedNotShown(uint64_t notShown) {
  if (notShown == 0) {
    return;
  }
  std::ostringstream text;
  text << "\n Not shown: " << notShown << " more refused hosts (at most "
       << kRefusedTracesPerSecond << " a second).\n";
  TraceText(text.str(), __LINE__, OutputPriority::kWarning);
}

// Sends to the connected host, if any, with the send flags given besides
// MSG_NOSIGNAL. count receives what send returned.
int32_t SocketSend(ServerSocketState* state, const uint8_t* bytes, int32_t* count,
                   int flags = 0) {
  if (count == nullptr || *count < 0 || (bytes == nullptr && *count > 0)) {
    return -1;
  }
  int fd = kInvalidSocket;
  {
    std::lock_guard<std::mutex> guard(state->clientGuard);
    fd = state->clientSocket.load();
    if (fd == kInvalidSocket) {
      return -1;  // no host: count unchanged
    }
    ++state->clientUsers;
  }
  const int32_t requested = *count;
  ssize_t sent = 0;
  do {
    sent = send(fd, bytes, static_cast<size_t>(requested), MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) {
    Observe(state).BytesSent(bytes, static_cast<size_t>(sent));
  }
  {
    std::lock_guard<std::mutex> guard(state->clientGuard);
    if (--state->clientUsers == 0) {
      state->clientIdle.notify_all();
    }
  }
  *count = static_cast<int32_t>(sent);
  return sent == requested ? 0 : -1;
}

// Sends all count bytes to the connected host: what a send leaves over is
// sent on, and a host that takes nothing for kSendTimeoutMs is waited for
// again, for as long as it stays connected, so the host never meets a cut
// packet. Gives up when the host goes, on an error, or once the cancel
// generation is no longer generation (read by the caller before it looked
// for a pending clear, so a cancel between that look and this call is not
// missed). count receives the bytes sent; 0 when all went.
int32_t SocketSendAll(ServerSocketState* state, const uint8_t* bytes, int32_t* count,
                      uint32_t generation) {
  if (count == nullptr || *count < 0 || (bytes == nullptr && *count > 0)) {
    return -1;
  }
  int fd = kInvalidSocket;
  {
    std::lock_guard<std::mutex> guard(state->clientGuard);
    fd = state->clientSocket.load();
    if (fd == kInvalidSocket) {
      return -1;  // no host: count unchanged
    }
    ++state->clientUsers;
  }
  const int32_t requested = *count;
  int32_t sent = 0;
  bool failed = state->cancelGeneration.load() != generation;
  while (sent < requested && !failed) {
    const ssize_t n = send(fd, bytes + sent, static_cast<size_t>(requested - sent),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      Observe(state).BytesSent(bytes + sent, static_cast<size_t>(n));
      sent += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      failed = true;  // the host went (the receive thread shut the socket down) or an error
      break;
    }
    // The host's window is full: wait until it takes more, a cancel, or the
    // time-out (after which we try again while it is connected).
    if (state->cancelGeneration.load() != generation) {
      failed = true;
      break;
    }
    pollfd waits[2] = {{fd, POLLOUT, 0}, {state->cancelFd, POLLIN, 0}};
    const int ready = poll(waits, state->cancelFd >= 0 ? 2 : 1, kSendTimeoutMs);
    if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      (void)!read(state->cancelFd, &drained, sizeof drained);
    }
    if (state->cancelGeneration.load() != generation ||
        state->clientSocket.load() != fd) {
      failed = true;
    }
  }
  {
    std::lock_guard<std::mutex> guard(state->clientGuard);
    if (--state->clientUsers == 0) {
      state->clientIdle.notify_all();
    }
  }
  *count = sent;
  return failed ? -1 : 0;
}

// Waits until the reader can take bytes; returns how many (a block at most
// kReceiveBlock is read), or 0 when a stop was requested.
size_t WaitForRoom(ServerSocketState* state) {
  if (state->receiveLimit == nullptr) {
    return kReceiveBlock;
  }
  std::unique_lock<std::mutex> lock(state->roomGuard);
  for (;;) {
    if (state->stopRequested.load()) {
      return 0;
    }
    const int32_t room = state->receiveLimit(state->readContext);
    if (room > 0) {
      return std::min(static_cast<size_t>(room), kReceiveBlock);
    }
    if (state->roomResumed) {
      state->roomResumed = false;  // look again: room was made since
      continue;
    }
    state->roomMade.wait(lock);
  }
}

void CancelSends(ServerSocketState* state) {
  state->cancelGeneration.fetch_add(1);
  if (state->cancelFd >= 0) {
    const uint64_t one = 1;
    (void)!write(state->cancelFd, &one, sizeof one);
  }
}

// Withdraws the client socket from the senders and closes it.
void CloseClientSocket(ServerSocketState* state, int fd) {
  std::unique_lock<std::mutex> lock(state->clientGuard);
  state->clientSocket.store(kInvalidSocket);
  shutdown(fd, SHUT_RDWR);  // a sender blocked on this host returns at once
  state->clientIdle.wait(lock, [state] { return state->clientUsers == 0; });
  close(fd);
}

// A socket address of either family as the address and port.
GIPAddress PeerAddress(const sockaddr_storage& address, uint16_t* port) {
  GIPAddress result;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    result.v6 = true;
    std::memcpy(result.bytes, &v6->sin6_addr, 16);
    *port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(result.bytes, &v4->sin_addr, 4);
    *port = ntohs(v4->sin_port);
  }
  return result;
}

// "192.168.0.1:38144", "[::1]:38144"; an IPv4 peer of a dual-stack socket in
// its IPv4 form.
std::string FormatAddress(const sockaddr_storage& address) {
  uint16_t port = 0;
  const GIPAddress host = GIPAddressUnmapped(PeerAddress(address, &port));
  return GIPEndpointText(host, port);
}

// Accepts the next connection; peer receives its address. On failure error
// receives the errno of the accept that gave up.
int AcceptHost(int listenFd, const ServerSocketState* state, sockaddr_storage* peer,
               int* error) {
  for (;;) {
    socklen_t peerLength = sizeof *peer;
    std::memset(peer, 0, sizeof *peer);
    const int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    *error = errno;
    if (state->stopRequested.load()) {
      return kInvalidSocket;
    }
    switch (ClassifyAcceptError(*error)) {
      case AcceptErrorKind::kRetry:
        continue;
      case AcceptErrorKind::kRetryAfterPause:
        SleepMs(kAcceptPauseMs);
        continue;
      case AcceptErrorKind::kFatal:
        return kInvalidSocket;
    }
  }
}

// Applies what every served host's socket gets; failures leave the default.
void ConfigureHostSocket(int fd) {
  timeval sendTimeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  // No TCP_USER_TIMEOUT: it also aborts a host that keeps its window closed
  // while it answers every probe (a host paused in a debugger).
  // No Nagle: a reply or data packet leaves when it is ready, instead of
  // waiting for the host's (delayed) acknowledge of what went before. Our
  // sends are already batched (a pass's or a drain's output in one send), so
  // this costs no extra segments under load.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// What a look at a silent host's connection finds.
enum class HostAnswer {
  kNothingOutstanding,  // nothing of ours unacknowledged or unsent, the window open
  kOutputWaits,         // our output waits for the host, which still answers
  kStoppedAnswering,    // output waits and the host no longer answers TCP
};

// The host stopped answering when our data is retransmitted with no ACK for
// kUnacknowledgedLimitMs while its window is open, or its window is closed
// and kUnansweredWindowProbes probes of it went unanswered. A host that
// answers keeps its connection.
HostAnswer LookAtHost(int fd) {
  tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return HostAnswer::kOutputWaits;  // unknown: keep looking at the short interval
  }
  const bool windowKnown = length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  if (windowKnown && info.tcpi_snd_wnd == 0) {
    return info.tcpi_probes >= kUnansweredWindowProbes ? HostAnswer::kStoppedAnswering
                                                       : HostAnswer::kOutputWaits;
  }
  if (info.tcpi_unacked > 0 && info.tcpi_retransmits > 0 &&
      info.tcpi_last_ack_recv >= kUnacknowledgedLimitMs) {
    return HostAnswer::kStoppedAnswering;
  }
  const bool unsentKnown =
      length >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
  const bool outstanding = info.tcpi_unacked > 0 || !windowKnown || !unsentKnown ||
                           info.tcpi_notsent_bytes > 0;
  return outstanding ? HostAnswer::kOutputWaits : HostAnswer::kNothingOutstanding;
}

// Tells the observer who was accepted on which of our addresses: an IPv4
// host reached through a dual-stack socket in its IPv4 form, an IPv6 host as
// IPv6.
void ReportArrival(ServerSocketState* state, int fd, const sockaddr_storage& peer) {
  if (state->observer == nullptr || state->observer->hostArrived == nullptr) {
    return;
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    std::memset(&local, 0, sizeof local);
    local.ss_family = peer.ss_family;
  }
  uint16_t peerPort = 0;
  uint16_t localPort = 0;
  const GIPAddress peerAddress = GIPAddressUnmapped(PeerAddress(peer, &peerPort));
  const GIPAddress localAddress = GIPAddressUnmapped(PeerAddress(local, &localPort));
  state->observer->hostArrived(peerAddress, peerPort, localAddress, localPort);
}

// Whether an accepted host may be served. A refused one is closed at once
// (traced within the limit); the host attached state does not move.
bool AdmitHost(ServerSocketState* state, int fd, const sockaddr_storage& peer) {
  uint16_t peerPort = 0;
  if (state->peerFilter == nullptr || state->peerFilter(PeerAddress(peer, &peerPort))) {
    return true;
  }
  uint64_t notShown = 0;
  if (state->refusedTraces.Admit(&notShown)) {
    TraceRefusedNotShown(notShown);
    TraceText("\n Refused host " + FormatAddress(peer) + ": not an allowed address.\n",
              __LINE__, OutputPriority::kWarning);
  }
  Observe(state).HostRefused();
  close(fd);  // never served: the host attached state does not move
  return false;
}

// A host that connected while another was served: accepted at once, so it
// can be named, held, and served next. Receive thread only.
struct WaitingHost {
  int fd = kInvalidSocket;
  sockaddr_storage peer{};
  // False once taking a waiting host failed for a reason that would repeat
  // (no descriptors): the listening socket is left alone until the host in
  // service leaves, so that its readiness cannot spin the wait.
  bool watch = true;
};

// The listening socket has a connection for us while a host is served:
// takes it in as the waiting host, and says so.
void TakeWaitingHost(ServerSocketState* state, WaitingHost* waiting) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd = kInvalidSocket;
  do {
    fd = accept4(state->listenSocket.load(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                 SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (!state->stopRequested.load() &&
        ClassifyAcceptError(error) != AcceptErrorKind::kRetry) {
      TraceText("\n accept() failed: " + ErrnoText(error) + ".\n", __LINE__,
                OutputPriority::kError);
      waiting->watch = false;
    }
    return;
  }
  if (!AdmitHost(state, fd, peer)) {
    return;
  }
  waiting->fd = fd;
  waiting->peer = peer;
  TraceText("\n Host " + FormatAddress(peer) + " is waiting: another host is being served.\n",
            __LINE__, OutputPriority::kNotice);
}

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
                          WaitingHost* waiting) {
  const bool idleLimited = state->idleTimeoutS != 0;
  const auto idleDeadline = idleSince + std::chrono::seconds(state->idleTimeoutS);
  HostLookSchedule looks(std::chrono::steady_clock::now());
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (idleLimited && now >= idleDeadline) {
      return HostWait::kIdle;
    }
    if (looks.Due(now)) {
      if (state->stopRequested.load()) {
        return HostWait::kReadable;
      }
      const HostAnswer answer = LookAtHost(fd);
      if (answer == HostAnswer::kStoppedAnswering) {
        return HostWait::kStoppedAnswering;
      }
      looks.Looked(now, answer == HostAnswer::kOutputWaits);
      continue;
    }
    int waitMs = looks.WaitMs(now);
    if (idleLimited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(idleDeadline - now);
      waitMs = static_cast<int>(std::min<int64_t>(left.count(), waitMs));
    }
    const bool watchListening = waiting->fd == kInvalidSocket && waiting->watch;
    pollfd waits[2] = {{fd, POLLIN, 0}, {state->listenSocket.load(), POLLIN, 0}};
    const int ready = poll(waits, watchListening ? 2 : 1, waitMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || waits[0].revents != 0) {
      return HostWait::kReadable;
    }
    if (state->stopRequested.load()) {
      return HostWait::kReadable;  // the listening socket was shut down, or a stop
    }
    if (ready > 0) {
      TakeWaitingHost(state, waiting);
    }
  }
}

// With the gate on, waits until the owner has acknowledged the departure
// that produced changeCount, or a stop is requested.
void WaitForHandOver(ServerSocketState* state, uint32_t changeCount) {
  if (!state->handOverGate) {
    return;
  }
  std::unique_lock<std::mutex> lock(state->gateGuard);
  state->gateOpened.wait(lock, [state, changeCount] {
    // Serial-number comparison: counts wrap after 2^32 changes.
    return state->stopRequested.load() ||
           static_cast<int32_t>(state->acknowledgedCount - changeCount) >= 0;
  });
}

int32_t SocketReceiveThread(ServerSocketState* state) {
  if (state == nullptr) {
    return 0;
  }
  SetCurrentThreadLevel(kReceiveThreadLevel);
  uint8_t buffer[kReceiveBlock];
  WaitingHost waiting;
  while (!state->stopRequested.load()) {
    sockaddr_storage peer;
    int fd = kInvalidSocket;
    if (waiting.fd != kInvalidSocket) {
      // Admitted when it was taken in.
      fd = waiting.fd;
      peer = waiting.peer;
      waiting.fd = kInvalidSocket;
    } else {
      int error = 0;
      fd = AcceptHost(state->listenSocket.load(), state, &peer, &error);
      if (fd == kInvalidSocket) {
        // When SocketClose shut the listening socket down, accept failing is
        // the expected end, not a failure worth a line.
        if (!state->stopRequested.load()) {
          TraceText("\n accept() failed: " + ErrnoText(error) + ".\n", __LINE__,
                    OutputPriority::kError);
        }
        break;
      }
      if (!AdmitHost(state, fd, peer)) {
        continue;
      }
    }
    waiting.watch = true;
    TraceRefusedNotShown(state->refusedTraces.TakeNotShown());
    {
      std::ostringstream text;
      text << "\n accept() succeeded. Opening client socket with id " << fd << " for host "
           << FormatAddress(peer) << ".\n";
      TraceText(text.str(), __LINE__, OutputPriority::kNotice);
    }
    ConfigureHostSocket(fd);
    ReportArrival(state, fd, peer);
    {
      // Published under the guard: a SocketClose that has already taken it
      // set stopRequested first, which the loop below sees.
      std::lock_guard<std::mutex> guard(state->clientGuard);
      state->clientSocket.store(fd);
    }
    uint32_t changeCount = 0;
    Observe(state).HostAttached(true, &changeCount);

    while (!state->stopRequested.load()) {
      // Never more than the reader has room for: while it is full the host's
      // bytes wait in the socket, and TCP slows the host down.
      const size_t room = WaitForRoom(state);
      if (room == 0) {
        break;  // stop requested
      }
      // The host's silence counts from its last bytes, or from the moment
      // the reader had room again: a wait for room is ours, not the host's.
      const HostWait waited =
          WaitForHostBytes(state, fd, std::chrono::steady_clock::now(), &waiting);
      if (waited == HostWait::kStoppedAnswering) {
        TraceText("\n Host " + FormatAddress(peer) +
                      " stopped answering while output waited for it: dropped.\n",
                  __LINE__, OutputPriority::kWarning);
        break;
      }
      if (waited == HostWait::kIdle) {
        std::ostringstream text;
        text << "\n Host " << FormatAddress(peer) << " sent nothing for " << state->idleTimeoutS
             << " s: closing it.\n";
        TraceText(text.str(), __LINE__, OutputPriority::kNotice);
        break;
      }
      ssize_t received = 0;
      do {
        received = recv(fd, buffer, room, 0);
      } while (received < 0 && errno == EINTR);
      if (state->stopRequested.load()) {
        break;  // woken by SocketClose, not by the host
      }
      if (received < 0) {
        const int error = errno;
        std::ostringstream text;
        text << "\n recv() failed. errno = " << error << ": " << ErrnoText(error) << ".\n";
        TraceText(text.str(), __LINE__, OutputPriority::kError);
        if (error == ECONNRESET && state->inputEnded != nullptr) {
          state->inputEnded(state->readContext, true);  // what came before it still counts
        }
        break;
      }
      if (received == 0) {
        TraceText("\n Remote host closed socket.\n", __LINE__, OutputPriority::kNotice);
        // Everything it sent is in the reader's hands: the owner may finish
        // with it, and let the answers out, while the socket is still open.
        if (state->inputEnded != nullptr) {
          state->inputEnded(state->readContext, false);
        }
        break;
      }
      Observe(state).BytesReceived(buffer, static_cast<size_t>(received));
      std::lock_guard<std::mutex> guard(state->callbackGuard);
      if (!state->stopRequested.load() && state->readCallback != nullptr) {
        state->readCallback(buffer, static_cast<int32_t>(received), state->readContext);
      }
    }

    CloseClientSocket(state, fd);
    Observe(state).HostDeparted();
    {
      std::ostringstream text;
      text << "Closed client socket with id " << fd << " \n";
      TraceText(text.str(), __LINE__, OutputPriority::kNotice);
    }
    Observe(state).HostAttached(false, &changeCount);
    // Nothing the old host sent, and nothing meant for it, may meet the next
    // host: the owner clears both ways before it lets the next one in.
    WaitForHandOver(state, changeCount);
  }
  if (waiting.fd != kInvalidSocket) {
    close(waiting.fd);  // never served
  }
  state->threadFinished.store(true);
  return 0;
}

void* ReceiveThreadMain(void* argument) {
  ServerSocketState* state = static_cast<ServerSocketState*>(argument);
  SocketReceiveThread(state);
  StateRelease(state);  // the thread's reference
  return nullptr;
}

// Waits about 2 s for the receive thread to end and joins it if it did.
bool WaitForReceiveThread(ServerSocketState* state) {
  if (!state->hasReceiveThread) {
    return true;
  }
  for (int32_t polls = 0; !state->threadFinished.load() && polls < kCloseWaitPolls; ++polls) {
    SleepMs(kCloseWaitPollMs);
  }
  if (!state->threadFinished.load()) {
    return false;
  }
  pthread_join(state->receiveThread, nullptr);
  state->hasReceiveThread = false;
  return true;
}

int32_t SocketClose(ServerSocketState* state) {
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> guard(state->callbackGuard);
    state->stopRequested.store(true);
  }
  {
    std::lock_guard<std::mutex> guard(state->gateGuard);
    state->gateOpened.notify_all();  // a thread waiting for a hand-over ends
  }
  {
    std::lock_guard<std::mutex> guard(state->roomGuard);
    state->roomMade.notify_all();  // a thread waiting for room ends
  }
  CancelSends(state);  // a drain waiting for a host that stopped reading gives up
  TraceRefusedNotShown(state->refusedTraces.TakeNotShown());
  const int listenFd = state->listenSocket.exchange(kInvalidSocket);
  if (listenFd != kInvalidSocket) {
    shutdown(listenFd, SHUT_RDWR);  // wakes a pending accept; close alone would not
    std::ostringstream text;
    text << "\n CLOSING SOCKET:" << listenFd;
    TraceText(text.str(), __LINE__);
    state->listenToClose = listenFd;
  }
  {
    // A connected host that stays silent would keep the thread in recv.
    std::lock_guard<std::mutex> guard(state->clientGuard);
    const int clientFd = state->clientSocket.load();
    if (clientFd != kInvalidSocket) {
      shutdown(clientFd, SHUT_RDWR);
    }
  }
  if (!WaitForReceiveThread(state)) {
    result = -1;
  }
  if (!state->hasReceiveThread && state->listenToClose != kInvalidSocket) {
    close(state->listenToClose);
    state->listenToClose = kInvalidSocket;
  }
  if (result != 0) {
    TraceText("\nError closing socket device.\n", __LINE__, OutputPriority::kError);
  }
  return result;
}

bool StartReceiveThread(ServerSocketState* state) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_attr_setstacksize(&attributes, kReceiveThreadStack);
  state->references.fetch_add(1);
  const int error = pthread_create(&state->receiveThread, &attributes, ReceiveThreadMain, state);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    state->references.fetch_sub(1);
    return false;
  }
  state->hasReceiveThread = true;
  return true;
}

int32_t SocketOpen(ServerSocketState* state, const GIPAddress& ipAddress, uint16_t port,
                   int32_t level,
                   GDeviceReadCallback callback, void* context, GPeerFilter filter,
                   GReceiveLimit limit, bool handOverGate, uint32_t idleTimeoutS) {
  // A receive thread left over from a close that timed out shares this
  // record: it must be gone before a new one starts.
  if (state->listenSocket.load() != kInvalidSocket || state->hasReceiveThread) {
    SocketClose(state);
  }
  state->port = port;
  state->address = ipAddress;
  state->priorityLevel = level;
  state->readCallback = callback;
  state->readContext = context;
  state->peerFilter = filter;
  state->receiveLimit = limit;
  state->handOverGate = handOverGate;
  state->idleTimeoutS = idleTimeoutS;
  state->stopRequested.store(false);
  state->threadFinished.store(false);
  state->openError = 0;
  state->listening.clear();

  const int family = ipAddress.v6 ? AF_INET6 : AF_INET;
  bool ok = !state->hasReceiveThread && callback != nullptr && context != nullptr;
  if (ok) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      state->openError = errno;
      std::ostringstream text;
      text << "\nsocket function call failed with error " << state->openError << ": "
           << ErrnoText(state->openError) << ".";
      TraceText(text.str(), __LINE__, OutputPriority::kError);
      ok = false;
    } else {
      state->listenSocket.store(fd);
      // A restart may bind while the old port is in TIME_WAIT; a port where
      // another socket listens still fails.
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (ipAddress.v6) {
        // :: serves both families (IPv4 peers arrive as ::ffff:a.b.c.d);
        // any other IPv6 address only its own, whatever the system default.
        const int v6Only = GIPAddressIsAny(ipAddress) ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
      }
    }
  }
  if (ok) {
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    socklen_t length = 0;
    if (ipAddress.v6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, ipAddress.bytes, 16);
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, ipAddress.bytes, 4);  // 0.0.0.0: INADDR_ANY
      v4->sin_port = htons(port);
      length = sizeof *v4;
    }
    if (bind(state->listenSocket.load(), reinterpret_cast<const sockaddr*>(&address), length) !=
        0) {
      state->openError = errno;
      TraceText("\n bind() failed: " + ErrnoText(state->openError) + ".\n", __LINE__,
                OutputPriority::kError);
      ok = false;
    }
  }
  if (ok && listen(state->listenSocket.load(), kBacklog) != 0) {
    state->openError = errno;
    TraceText("\n listen() failed: " + ErrnoText(state->openError) + ".\n", __LINE__,
              OutputPriority::kError);
    ok = false;
  }
  if (ok && !StartReceiveThread(state)) {
    ok = false;
  }
  if (ok) {
    // Hosts can connect from now on; the owner says so once its whole
    // start-up has succeeded.
    sockaddr_storage bound;
    socklen_t boundLength = sizeof bound;
    std::memset(&bound, 0, sizeof bound);
    getsockname(state->listenSocket.load(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    state->listening = FormatAddress(bound);
  }
  if (!ok) {
    SocketClose(state);
    return -1;
  }
  return 0;
}

}  // namespace

AcceptErrorKind ClassifyAcceptError(int error) {
  switch (error) {
    // A signal, or a host that gave up between its handshake and our accept.
    case EINTR:
    case ECONNABORTED:
    // Linux reports network errors of the new connection through accept;
    // the listening socket is fine.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptErrorKind::kRetry;
    // Out of descriptors: the connection waits in the backlog until some
    // are free again.
    case EMFILE:
    case ENFILE:
      return AcceptErrorKind::kRetryAfterPause;
    default:
      return AcceptErrorKind::kFatal;
  }
}

void GServerSocketDevice::AcknowledgeDeparture(uint32_t changeCount) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> guard(state->gateGuard);
  if (static_cast<int32_t>(changeCount - state->acknowledgedCount) > 0) {
    state->acknowledgedCount = changeCount;
  }
  state->gateOpened.notify_all();
}

bool GServerSocketDevice::OSInitialize() {
  if (osData == nullptr) {
    osData = new (std::nothrow) ServerSocketState;
  }
  return osData != nullptr;
}

void GServerSocketDevice::OSUninitialize() {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return;
  }
  if (state->listenSocket.load() != kInvalidSocket) {
    SocketClose(state);
  }
  if (state->hasReceiveThread && !WaitForReceiveThread(state)) {
    // The thread still holds its reference and frees the record when it
    // ends; the read callback is no longer called.
    pthread_detach(state->receiveThread);
    state->hasReceiveThread = false;
    TraceText("\nReceive thread still running; its socket state is left to it.\n", __LINE__,
              OutputPriority::kWarning);
  }
  osData = nullptr;
  StateRelease(state);
}

bool GServerSocketDevice::LockOwnedDevice() {
  const bool locked = LockDevice(kDeviceLockTimeoutMs);
  if (locked && ownsDevice) {
    return true;
  }
  if (locked) {
    UnlockDevice();
  }
  return false;
}

int32_t GServerSocketDevice::OSOpen(const GPortRef* /*portRef*/) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  if (!LockOwnedDevice()) {
    return -1;
  }
  const GIPAddress address =
      hasListenAddress ? listenAddress : GIPAddressFromIPv4(portRef.GetIPAddr());
  state->inputEnded = inputEnded;
  state->observer = observer;
  const int32_t result = SocketOpen(state, address, portRef.GetPort(), priorityLevel,
                                    readCallback, readContext, peerFilter, receiveLimit,
                                    handOverGate, idleTimeoutS);
  UnlockDevice();
  if (result == -1) {
    TraceText("Error opening device with id " + portRef.GetDisplayName(), __LINE__,
              OutputPriority::kError);
  }
  return result;
}

int GServerSocketDevice::OpenError() const {
  const ServerSocketState* state = State();
  return state != nullptr ? state->openError : 0;
}

std::string GServerSocketDevice::ListeningText() const {
  const ServerSocketState* state = State();
  return state != nullptr && IsOpen() ? state->listening : std::string();
}

int32_t GServerSocketDevice::OSClose() {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  if (!LockOwnedDevice()) {
    Assert(false, kModule, __LINE__);
    return -1;
  }
  const int32_t result = SocketClose(state);
  UnlockDevice();
  return result;
}

int32_t GServerSocketDevice::OSWrite(const uint8_t* bytes, int32_t* count) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  if (!LockOwnedDevice()) {
    Assert(false, kModule, __LINE__);
    return -1;
  }
  const int32_t result = SocketSend(state, bytes, count);
  UnlockDevice();
  return result;
}

int32_t GServerSocketDevice::OSWriteRaw(const uint8_t* bytes, int32_t* count,
                                        uint32_t cancelGeneration) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  return SocketSendAll(state, bytes, count, cancelGeneration);
}

int32_t GServerSocketDevice::OSWriteNow(const uint8_t* bytes, int32_t* count) {
  ServerSocketState* state = State();
  if (state == nullptr || count == nullptr) {
    if (count != nullptr) {
      *count = 0;
    }
    return -1;
  }
  const int32_t requested = *count;
  const int32_t result = SocketSend(state, bytes, count, MSG_DONTWAIT);
  if (*count < 0 || *count > requested) {
    *count = 0;  // nothing taken (the host's window is full), or no host
  }
  if (result != 0 && *count == requested) {
    *count = 0;  // no host: count came back unchanged
  }
  return result;
}

uint32_t GServerSocketDevice::OSCancelGeneration() {
  ServerSocketState* state = State();
  return state != nullptr ? state->cancelGeneration.load() : 0;
}

void GServerSocketDevice::OSCancelWrite() {
  ServerSocketState* state = State();
  if (state != nullptr) {
    CancelSends(state);
  }
}

void GServerSocketDevice::ResumeReceive() {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(state->roomGuard);
    state->roomResumed = true;
  }
  state->roomMade.notify_one();
}
