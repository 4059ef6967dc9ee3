// GServerSocketDevice, POSIX half: opening and closing. The listening
// socket is made, bound and listened on here, and the receive thread
// started on a GThread of its own; the close stops the thread, within a
// bounded wait, before the listening socket is closed. Device side (the
// thread that opens and closes the device). Sends, admission, the look at a
// silent host and the receive loop live in the serversocket*_posix.cpp files
// next to this one (serversocketstate_posix.h).
#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "framework/gipaddress.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthread.h"
#include "framework/serversocketstate_posix.h"

ServerSocketState::ServerSocketState() : cancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServerSocketState::~ServerSocketState() {
  if (listenToClose != serversocket::kInvalidSocket) {
    close(listenToClose);
  }
  if (cancelFd >= 0) {
    close(cancelFd);
  }
}

namespace serversocket {

void StateRelease(ServerSocketState* state) {
  if (state->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete state;
  }
}

namespace {

// The read callback may do its owner's whole work on the receive thread
// (the manager makes a loop pass there: framing, replies, device library
// calls, traces), so the stack has room for that; only pages touched cost
// memory.
constexpr size_t kReceiveThreadStack = 1024 * 1024;  // bytes
// The level the receive thread starts at (time critical); the read callback
// may leave it at another (see the header).
constexpr int32_t kReceiveThreadLevel = 4;
constexpr int32_t kCloseWaitPolls = 201;  // x 10 ms: about 2 s
constexpr int32_t kCloseWaitPollMs = 10;
constexpr int kBacklog = 1;

// Waits about 2 s for the receive thread to end and joins it if it did.
bool WaitForReceiveThread(ServerSocketState* state) {
  if (state->receiveThread == nullptr) {
    return true;
  }
  for (int32_t polls = 0; state->receiveThread->Running() && polls < kCloseWaitPolls;
       ++polls) {
    SleepMs(kCloseWaitPollMs);
  }
  if (state->receiveThread->Running()) {
    return false;
  }
  state->receiveThread.reset();  // the run has ended: joins at once
  return true;
}

// Starts the receive thread, which holds a reference to state until it ends.
bool StartReceiveThread(ServerSocketState* state) {
  auto thread = std::unique_ptr<GThread>(
      new (std::nothrow) GThread(&ReceiveThreadWork, nullptr, nullptr, state, true));
  if (thread == nullptr) {
    return false;
  }
  state->references.fetch_add(1);
  if (!thread->Start(kReceiveThreadLevel, kReceiveThreadStack)) {
    state->references.fetch_sub(1);
    return false;
  }
  state->receiveThread = std::move(thread);
  return true;
}

// Stops listening, ends the receive thread (about 2 s at most) and closes
// the listening socket once it has; -1 when the thread did not end in time.
int32_t SocketClose(ServerSocketState* state)
    EXCLUDES(state->callbackGuard, state->gateGuard, state->roomGuard, state->clientGuard) {
  int32_t result = 0;
  {
    GMutexLock lock(state->callbackGuard);
    state->stopRequested.store(true);
  }
  {
    GMutexLock lock(state->gateGuard);
    state->gateOpened.notify_all();  // a thread waiting for a hand-over ends
  }
  {
    GMutexLock lock(state->roomGuard);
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
  // A connected host that stays silent would keep the thread in recv.
  ShutDownClientSocket(state);
  if (!WaitForReceiveThread(state)) {
    result = -1;
  }
  if (state->receiveThread == nullptr && state->listenToClose != kInvalidSocket) {
    close(state->listenToClose);
    state->listenToClose = kInvalidSocket;
  }
  if (result != 0) {
    TraceText("\nError closing socket device.\n", __LINE__, OutputPriority::kError);
  }
  return result;
}

int32_t SocketOpen(ServerSocketState* state, const GIPAddress& ipAddress, uint16_t port,
                   GDeviceReadCallback callback, void* context, GPeerFilter filter,
                   GReceiveLimit limit, bool handOverGate, uint32_t idleTimeoutS)
    EXCLUDES(state->callbackGuard) {
  // A receive thread left over from a close that timed out shares this
  // record: it must be gone before a new one starts.
  if (state->listenSocket.load() != kInvalidSocket || state->receiveThread != nullptr) {
    SocketClose(state);
  }
  state->port = port;
  state->address = ipAddress;
  {
    GMutexLock lock(state->callbackGuard);  // no receive thread runs yet
    state->readCallback = callback;
  }
  state->readContext = context;
  state->peerFilter = filter;
  state->receiveLimit = limit;
  state->handOverGate = handOverGate;
  state->idleTimeoutS = idleTimeoutS;
  state->stopRequested.store(false);
  state->openError = 0;
  state->listening.clear();

  const int family = ipAddress.v6 ? AF_INET6 : AF_INET;
  bool ok = state->receiveThread == nullptr && callback != nullptr && context != nullptr;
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
}  // namespace serversocket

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
  if (state->listenSocket.load() != serversocket::kInvalidSocket) {
    serversocket::SocketClose(state);
  }
  if (state->receiveThread != nullptr && !serversocket::WaitForReceiveThread(state)) {
    // The thread still holds its reference and frees the record when it
    // ends, and its GThread with it; the read callback is no longer called.
    state->receiveThread.release()->LetGo();
    serversocket::TraceText(
        "\nReceive thread still running; its socket state is left to it.\n", __LINE__,
        OutputPriority::kWarning);
  }
  osData = nullptr;
  serversocket::StateRelease(state);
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
  const int32_t result =
      serversocket::SocketOpen(state, address, portRef.GetPort(), readCallback, readContext,
                               peerFilter, receiveLimit, handOverGate, idleTimeoutS);
  UnlockDevice();
  if (result == -1) {
    serversocket::TraceText("Error opening device with id " + portRef.GetDisplayName(),
                            __LINE__, OutputPriority::kError);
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
    Assert(false, serversocket::kModule, __LINE__);
    return -1;
  }
  const int32_t result = serversocket::SocketClose(state);
  UnlockDevice();
  return result;
}
