// GServerSocketDevice, POSIX half: whether a silent host is still there.
// Keep-alive and the other options every served host's socket gets, and the
// receive thread's wait for host bytes, which looks at the connection itself
// (TCP_INFO) on its own schedule while the host sends nothing. Receive
// thread.
#include <errno.h>
#include <linux/tcp.h>  // tcp_info with tcpi_snd_wnd (glibc's copy lacks it)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "framework/gserversocketdevice.h"
#include "framework/serversocketstate_posix.h"

namespace serversocket {
namespace {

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

}  // namespace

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

}  // namespace serversocket
