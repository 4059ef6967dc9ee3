// GServerSocketDevice, POSIX half: sends to the connected host (OSWrite,
// OSWriteRaw, OSWriteNow), their cancel, and the client socket lent to the
// senders (see serversocketstate_posix.h for how it is closed under them).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "framework/gserversocketdevice.h"
#include "framework/serversocketstate_posix.h"

namespace serversocket {
namespace {

// The client socket borrowed for one send: while any loan holds it, the
// receive thread does not close it (CloseClientSocket waits for the last
// loan to end). Fd() is kInvalidSocket when no host is connected. Any
// sending thread.
class ClientSocketLoan {
 public:
  explicit ClientSocketLoan(ServerSocketState* state) EXCLUDES(state->clientGuard)
      : state(state) {
    GMutexLock lock(state->clientGuard);
    fd = state->clientSocket.load();
    if (fd != kInvalidSocket) {
      ++state->clientUsers;
    }
  }
  ~ClientSocketLoan() EXCLUDES(state->clientGuard) {
    if (fd == kInvalidSocket) {
      return;
    }
    GMutexLock lock(state->clientGuard);
    if (--state->clientUsers == 0) {
      state->clientIdle.notify_all();
    }
  }
  ClientSocketLoan(const ClientSocketLoan&) = delete;
  ClientSocketLoan& operator=(const ClientSocketLoan&) = delete;

  int Fd() const { return fd; }

 private:
  ServerSocketState* const state;
  int fd = kInvalidSocket;
};

// Sends to the connected host, if any, with the send flags given besides
// MSG_NOSIGNAL. count receives what send returned.
int32_t SocketSend(ServerSocketState* state, const uint8_t* bytes, int32_t* count,
                   int flags = 0) {
  if (count == nullptr || *count < 0 || (bytes == nullptr && *count > 0)) {
    return -1;
  }
  const ClientSocketLoan client(state);
  if (client.Fd() == kInvalidSocket) {
    return -1;  // no host: count unchanged
  }
  const int32_t requested = *count;
  ssize_t sent = 0;
  do {
    sent = send(client.Fd(), bytes, static_cast<size_t>(requested), MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) {
    Observe(state).BytesSent(bytes, static_cast<size_t>(sent));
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
  const ClientSocketLoan client(state);
  const int fd = client.Fd();
  if (fd == kInvalidSocket) {
    return -1;  // no host: count unchanged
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
  *count = sent;
  return failed ? -1 : 0;
}

}  // namespace

void CancelSends(ServerSocketState* state) {
  state->cancelGeneration.fetch_add(1);
  if (state->cancelFd >= 0) {
    const uint64_t one = 1;
    (void)!write(state->cancelFd, &one, sizeof one);
  }
}

void LendClientSocket(ServerSocketState* state, int fd) {
  GMutexLock lock(state->clientGuard);
  state->clientSocket.store(fd);
}

void CloseClientSocket(ServerSocketState* state, int fd) {
  GMutexLock lock(state->clientGuard);
  state->clientSocket.store(kInvalidSocket);
  shutdown(fd, SHUT_RDWR);  // a sender blocked on this host returns at once
  while (state->clientUsers != 0) {
    state->clientIdle.wait(lock.Native());
  }
  close(fd);
}

void ShutDownClientSocket(ServerSocketState* state) {
  GMutexLock lock(state->clientGuard);
  const int clientFd = state->clientSocket.load();
  if (clientFd != kInvalidSocket) {
    shutdown(clientFd, SHUT_RDWR);
  }
}

}  // namespace serversocket

int32_t GServerSocketDevice::OSWrite(const uint8_t* bytes, int32_t* count) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  if (!LockOwnedDevice()) {
    Assert(false, serversocket::kModule, __LINE__);
    return -1;
  }
  const int32_t result = serversocket::SocketSend(state, bytes, count);
  UnlockDevice();
  return result;
}

int32_t GServerSocketDevice::OSWriteRaw(const uint8_t* bytes, int32_t* count,
                                        uint32_t cancelGeneration) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return -1;
  }
  return serversocket::SocketSendAll(state, bytes, count, cancelGeneration);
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
  const int32_t result = serversocket::SocketSend(state, bytes, count, MSG_DONTWAIT);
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
    serversocket::CancelSends(state);
  }
}
