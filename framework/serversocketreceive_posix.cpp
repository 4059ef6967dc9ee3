// GServerSocketDevice, POSIX half: the receive thread's loop. It serves one
// host at a time: takes it in, reads what the reader has room for and hands
// it to the read callback, notices the host's end (or its silence), closes
// its socket, and waits for the hand-over before it serves the next. The
// room the reader makes (ResumeReceive) and the owner's acknowledgement of
// a departure (AcknowledgeDeparture) come from other threads.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "framework/gserversocketdevice.h"
#include "framework/serversocketstate_posix.h"

namespace serversocket {
namespace {

// Waits until the reader can take bytes; returns how many (a block at most
// kReceiveBlock is read), or 0 when a stop was requested.
size_t WaitForRoom(ServerSocketState* state) EXCLUDES(state->roomGuard) {
  if (state->receiveLimit == nullptr) {
    return kReceiveBlock;
  }
  GMutexLock lock(state->roomGuard);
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
    state->roomMade.wait(lock.Native());
  }
}

// With the gate on, waits until the owner has acknowledged the departure
// that produced changeCount, or a stop is requested.
void WaitForHandOver(ServerSocketState* state, uint32_t changeCount)
    EXCLUDES(state->gateGuard) {
  if (!state->handOverGate) {
    return;
  }
  GMutexLock lock(state->gateGuard);
  // Serial-number comparison: counts wrap after 2^32 changes.
  while (!state->stopRequested.load() &&
         static_cast<int32_t>(state->acknowledgedCount - changeCount) < 0) {
    state->gateOpened.wait(lock.Native());
  }
}

// Reads the served host's bytes into buffer (kReceiveBlock bytes) and hands
// them to the read callback until the host ends, goes silent for good, or a
// stop is requested. A host that connects meanwhile is taken in as waiting.
void ReadFromHost(ServerSocketState* state, int fd, const sockaddr_storage& peer,
                  uint8_t* buffer, WaitingHost* waiting) EXCLUDES(state->callbackGuard) {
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
        WaitForHostBytes(state, fd, std::chrono::steady_clock::now(), waiting);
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
    GMutexLock lock(state->callbackGuard);
    if (!state->stopRequested.load() && state->readCallback != nullptr) {
      state->readCallback(buffer, static_cast<int32_t>(received), state->readContext);
    }
  }
}

// Serves an admitted host from its arrival to its departure and the
// hand-over that follows.
void ServeHost(ServerSocketState* state, int fd, const sockaddr_storage& peer, uint8_t* buffer,
               WaitingHost* waiting) {
  {
    std::ostringstream text;
    text << "\n accept() succeeded. Opening client socket with id " << fd << " for host "
         << FormatAddress(peer) << ".\n";
    TraceText(text.str(), __LINE__, OutputPriority::kNotice);
  }
  ConfigureHostSocket(fd);
  ReportArrival(state, fd, peer);
  // Lent under the guard: a SocketClose that has already taken it set
  // stopRequested first, which the reading sees.
  LendClientSocket(state, fd);
  uint32_t changeCount = 0;
  Observe(state).HostAttached(true, &changeCount);

  ReadFromHost(state, fd, peer, buffer, waiting);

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

void SocketReceiveThread(ServerSocketState* state) {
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
    ServeHost(state, fd, peer, buffer, &waiting);
  }
  if (waiting.fd != kInvalidSocket) {
    close(waiting.fd);  // never served
  }
}

}  // namespace

int32_t ReceiveThreadWork(void* argument) {
  ServerSocketState* state = static_cast<ServerSocketState*>(argument);
  SocketReceiveThread(state);
  StateRelease(state);  // the thread's reference
  return 0;
}

}  // namespace serversocket

void GServerSocketDevice::AcknowledgeDeparture(uint32_t changeCount) {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return;
  }
  GMutexLock lock(state->gateGuard);
  if (static_cast<int32_t>(changeCount - state->acknowledgedCount) > 0) {
    state->acknowledgedCount = changeCount;
  }
  state->gateOpened.notify_all();
}

void GServerSocketDevice::ResumeReceive() {
  ServerSocketState* state = State();
  if (state == nullptr) {
    return;
  }
  {
    GMutexLock lock(state->roomGuard);
    state->roomResumed = true;
  }
  state->roomMade.notify_one();
}
