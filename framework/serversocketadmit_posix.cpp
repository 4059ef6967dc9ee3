// GServerSocketDevice, POSIX half: taking hosts in. Accepting a connection
// (and which accept errors are worth another try), the peer filter that
// admits or refuses it, the host taken in to wait while another is served,
// and telling the observer who arrived. Receive thread, except where a
// function says otherwise.
#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "framework/gipaddress.h"
#include "framework/gserversocketdevice.h"
#include "framework/serversocketstate_posix.h"

namespace serversocket {
namespace {

// accept() failing for want of descriptors is retried after this pause.
constexpr int32_t kAcceptPauseMs = 100;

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

}  // namespace

std::string FormatAddress(const sockaddr_storage& address) {
  uint16_t port = 0;
  const GIPAddress host = GIPAddressUnmapped(PeerAddress(address, &port));
  return GIPEndpointText(host, port);
}

void TraceRefusedNotShown(uint64_t notShown) {
  if (notShown == 0) {
    return;
  }
  std::ostringstream text;
  text << "\n Not shown: " << notShown << " more refused hosts (at most "
       << kRefusedTracesPerSecond << " a second).\n";
  TraceText(text.str(), __LINE__, OutputPriority::kWarning);
}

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

// An IPv4 host reached through a dual-stack socket in its IPv4 form, an IPv6
// host as IPv6.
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

}  // namespace serversocket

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
