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
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "core/managerstate.h"
#include "framework/gratelimit.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthread.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "gserversocketdevice_posix";

constexpr int kInvalidSocket = -1;
constexpr size_t kReceiveBlock = 3000;           // bytes per recv, at most
constexpr size_t kReceiveThreadStack = 65536;    // bytes
constexpr int32_t kReceiveThreadLevel = 4;       // time critical
constexpr int32_t kCloseWaitPolls = 201;         // x 10 ms: about 2 s
constexpr int32_t kCloseWaitPollMs = 10;
constexpr int kBacklog = 1;
// A host that stops reading must not hold a sender (the drain thread) in
// send() for ever: the device's Close waits for the drain thread.
constexpr int32_t kSendTimeoutMs = 2000;
// A host whose machine went away without closing the connection is noticed
// by TCP keep-alive: probes after 30 s of silence, every 5 s, 4 of them; and
// data we sent that stays unacknowledged for as long drops it too. Either
// way the host is gone within about a minute and the next one is served.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 4;
constexpr unsigned kUnacknowledgedLimitMs =
    (kKeepAliveIdleS + kKeepAliveIntervalS * kKeepAliveProbes) * 1000u;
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
  uint32_t address = 0;  // host byte order; 0 = every local address
  int32_t priorityLevel = kReceiveThreadLevel;
  // Copies of the device's callback; set before the receive thread starts.
  GDeviceReadCallback readCallback = nullptr;
  void* readContext = nullptr;
  GPeerFilter peerFilter = nullptr;  // null: every peer may be served
  // How many bytes the reader can take now (null: a block at a time, always).
  GReceiveLimit receiveLimit = nullptr;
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

void StateRelease(ServerSocketState* state) {
  if (state->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete state;
  }
}

void TraceText(const std::string& text, int32_t line) { TraceString(10, text, kModule, line); }

// The refused hosts that were not traced, in one line; nothing when none.
void TraceRefusedNotShown(uint64_t notShown) {
  if (notShown == 0) {
    return;
  }
  std::ostringstream text;
  text << "\n Not shown: " << notShown << " more refused hosts (at most "
       << kRefusedTracesPerSecond << " a second).\n";
  TraceText(text.str(), __LINE__);
}

// Sends to the connected host, if any. count receives what send returned.
int32_t SocketSend(ServerSocketState* state, const uint8_t* bytes, int32_t* count) {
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
    sent = send(fd, bytes, static_cast<size_t>(requested), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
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
// packet. Gives up when the host goes, on an error, or when a cancel comes
// while it waits. count receives the bytes sent; 0 when all went.
int32_t SocketSendAll(ServerSocketState* state, const uint8_t* bytes, int32_t* count) {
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
  const uint32_t generation = state->cancelGeneration.load();
  const int32_t requested = *count;
  int32_t sent = 0;
  bool failed = false;
  while (sent < requested && !failed) {
    const ssize_t n = send(fd, bytes + sent, static_cast<size_t>(requested - sent),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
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

std::string FormatAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Accepts the next connection; peer receives its address.
int AcceptHost(int listenFd, const ServerSocketState* state, sockaddr_in* peer) {
  for (;;) {
    socklen_t peerLength = sizeof *peer;
    std::memset(peer, 0, sizeof *peer);
    const int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    const int error = errno;
    if (state->stopRequested.load()) {
      return kInvalidSocket;
    }
    switch (ClassifyAcceptError(error)) {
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
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs,
             sizeof kUnacknowledgedLimitMs);
}

// Waits until the host's bytes can be read: true when there are some (or the
// socket was shut down or failed, which recv then reports); false when the
// host has sent nothing since idleSince for the idle time-out. Without a
// time-out, true at once: recv itself waits.
bool WaitForHostBytes(const ServerSocketState* state, int fd,
                      std::chrono::steady_clock::time_point idleSince) {
  if (state->idleTimeoutS == 0) {
    return true;
  }
  const auto deadline = idleSince + std::chrono::seconds(state->idleTimeoutS);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd wait = {fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) {
      return true;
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
  while (!state->stopRequested.load()) {
    sockaddr_in peer;
    const int fd = AcceptHost(state->listenSocket.load(), state, &peer);
    if (fd == kInvalidSocket) {
      // When SocketClose shut the listening socket down, accept failing is
      // the expected end, not a failure worth a line.
      if (!state->stopRequested.load()) {
        TraceText("\n accept() failed.\n", __LINE__);
      }
      break;
    }
    if (state->peerFilter != nullptr && !state->peerFilter(ntohl(peer.sin_addr.s_addr))) {
      uint64_t notShown = 0;
      if (state->refusedTraces.Admit(&notShown)) {
        TraceRefusedNotShown(notShown);
        TraceText("\n Refused host " + FormatAddress(peer) + ": not an allowed address.\n",
                  __LINE__);
      }
      close(fd);  // never served: the host attached state does not move
      continue;
    }
    TraceRefusedNotShown(state->refusedTraces.TakeNotShown());
    {
      std::ostringstream text;
      text << "\n accept() succeeded. Opening client socket with id " << fd << " \n";
      TraceText(text.str(), __LINE__);
    }
    ConfigureHostSocket(fd);
    {
      // Published under the guard: a SocketClose that has already taken it
      // set stopRequested first, which the loop below sees.
      std::lock_guard<std::mutex> guard(state->clientGuard);
      state->clientSocket.store(fd);
    }
    uint32_t changeCount = 0;
    hostAttachedSet(true, &changeCount);

    while (!state->stopRequested.load()) {
      // Never more than the reader has room for: while it is full the host's
      // bytes wait in the socket, and TCP slows the host down.
      const size_t room = WaitForRoom(state);
      if (room == 0) {
        break;  // stop requested
      }
      // The host's silence counts from its last bytes, or from the moment
      // the reader had room again: a wait for room is ours, not the host's.
      if (!WaitForHostBytes(state, fd, std::chrono::steady_clock::now())) {
        std::ostringstream text;
        text << "\n Host " << FormatAddress(peer) << " sent nothing for " << state->idleTimeoutS
             << " s: closing it.\n";
        TraceText(text.str(), __LINE__);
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
        std::ostringstream text;
        text << "\n recv() failed. errno = " << errno << " \n";
        TraceText(text.str(), __LINE__);
        break;
      }
      if (received == 0) {
        TraceText("\n Remote host closed socket.\n", __LINE__);
        break;
      }
      std::lock_guard<std::mutex> guard(state->callbackGuard);
      if (!state->stopRequested.load() && state->readCallback != nullptr) {
        state->readCallback(buffer, static_cast<int32_t>(received), state->readContext);
      }
    }

    CloseClientSocket(state, fd);
    {
      std::ostringstream text;
      text << "Closed client socket with id " << fd << " \n";
      TraceText(text.str(), __LINE__);
    }
    hostAttachedSet(false, &changeCount);
    // Nothing the old host sent, and nothing meant for it, may meet the next
    // host: the owner clears both ways before it lets the next one in.
    WaitForHandOver(state, changeCount);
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
    TraceText("\nError closing socket device.\n", __LINE__);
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

int32_t SocketOpen(ServerSocketState* state, uint32_t ipAddress, uint16_t port, int32_t level,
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

  bool ok = !state->hasReceiveThread && callback != nullptr && context != nullptr;
  if (ok) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      std::ostringstream text;
      text << "\nsocket function call failed with error " << errno << ".";
      TraceText(text.str(), __LINE__);
      ok = false;
    } else {
      state->listenSocket.store(fd);
      // A restart may bind while the old port is in TIME_WAIT; a port where
      // another socket listens still fails.
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
  }
  if (ok) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipAddress);  // 0: INADDR_ANY
    address.sin_port = htons(port);
    if (bind(state->listenSocket.load(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
      TraceText("\n bind() failed.\n", __LINE__);
      ok = false;
    }
  }
  if (ok && listen(state->listenSocket.load(), kBacklog) != 0) {
    TraceText("\n listen() failed.\n", __LINE__);
    ok = false;
  }
  if (ok && !StartReceiveThread(state)) {
    ok = false;
  }
  if (ok) {
    // Hosts can connect from now on.
    sockaddr_in bound;
    socklen_t boundLength = sizeof bound;
    std::memset(&bound, 0, sizeof bound);
    getsockname(state->listenSocket.load(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    TraceText("\n Listening for hosts on " + FormatAddress(bound) + ".\n", __LINE__);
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
    TraceText("\nReceive thread still running; its socket state is left to it.\n", __LINE__);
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
  const int32_t result =
      SocketOpen(state, portRef.GetIPAddr(), portRef.GetPort(), priorityLevel, readCallback,
                 readContext, peerFilter, receiveLimit, handOverGate, idleTimeoutS);
  UnlockDevice();
  if (result == -1) {
    TraceText("Error opening device with id " + portRef.GetDisplayName(), __LINE__);
  }
  return result;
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

int32_t GServerSocketDevice::OSWriteRaw(const uint8_t* bytes, int32_t* count) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  return SocketSendAll(state, bytes, count);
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
