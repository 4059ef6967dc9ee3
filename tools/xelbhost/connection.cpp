/*
 * Carries bytes between the host and the program over one TCP socket. Connect comes first and
 * stores the descriptor that the other methods use; the destructor closes it. ReadPacket collects
 * received bytes in a buffer and cuts packets from its front, so a packet may arrive in pieces or
 * several at once. ReadSome goes straight to the socket and bypasses that buffer, which is why the
 * two must not be mixed.
 */
#include "tools/xelbhost/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "framework/gutils.h"

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::Connect(const std::string& host, uint16_t port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // "::1" and IPv6 names too: the bridge may listen on "::"
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve '" + host + "': " + gai_strerror(rc);
    return false;
  }
  std::string why = "no address";
  // Addresses are tried in resolver order until one connects. The error message carries the reason
  // of the last failure only.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = ErrnoText(errno);
      continue;
    }
    int r;
    do {
      r = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      const int one = 1;
      // Turns off Nagle's algorithm, so a small packet is not held back while earlier data waits
      // for its acknowledgement.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      freeaddrinfo(found);
      return true;
    }
    why = ErrnoText(errno);
    close(fd);
  }
  freeaddrinfo(found);
  *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + why;
  return false;
}

bool Connection::Send(const Bytes& bytes, std::string* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the data, hence the loop over the remainder. MSG_NOSIGNAL makes a
    // broken connection return an error instead of raising SIGPIPE, which would end the process by
    // default.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "send failed: " + ErrnoText(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::PeerClosed() const {
  if (fd_ < 0) return true;
  // POLLRDHUP reports the peer's end of sending without reading anything, so data still queued
  // stays there for the read methods. The zero timeout makes poll return at once.
  pollfd pfd{fd_, POLLRDHUP, 0};
  int r;
  do {
    r = poll(&pfd, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0 && (r < 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

Connection::ReadResult Connection::ReadPacket(int32_t timeoutMs, Bytes* packet) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (buffer_.size() >= 2) {
      // The second byte is the packet length. Values below 4 count as 4: with a length of 0
      // nothing would be removed from the buffer, and the same bytes would come back as an empty
      // packet on every call.
      const size_t n = std::max<size_t>(buffer_[1], 4);
      if (buffer_.size() >= n) {
        packet->assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        return ReadResult::kPacket;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Checked after the buffer, so a packet that is already complete is returned even when the
    // time is up. A timeout of 0 therefore serves buffered packets only.
    if (timeoutMs >= 0 && left <= 0) return ReadResult::kTimeout;
    pollfd pfd{fd_, POLLIN, 0};
    // Waits are cut into slices of at most 100 ms. With a negative timeout, one empty slice ends
    // the call with kTimeout; otherwise the loop goes on until the deadline.
    const int wait = timeoutMs < 0 ? 100 : static_cast<int>(std::min<long long>(left, 100));
    const int r = poll(&pfd, 1, wait);
    if (r < 0) {
      if (errno == EINTR) return ReadResult::kInterrupted;
      return ReadResult::kClosed;
    }
    if (r == 0) {
      if (timeoutMs < 0) return ReadResult::kTimeout;  // caller loops and checks for interrupts
      continue;
    }
    uint8_t chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return ReadResult::kInterrupted;
    if (n <= 0) {
      // Hands over the unfinished remainder, so the caller can show a cut-off packet. It is empty
      // when the stream ended on a packet boundary.
      packet->assign(buffer_.begin(), buffer_.end());
      buffer_.clear();
      return ReadResult::kClosed;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
}

Connection::ReadResult Connection::ReadSome(int32_t timeoutMs, Bytes* bytes) {
  pollfd pfd{fd_, POLLIN, 0};
  // A negative timeout means no wait here, because poll itself would take it as waiting without
  // end.
  const int r = poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (r < 0) return errno == EINTR ? ReadResult::kInterrupted : ReadResult::kClosed;
  if (r == 0) return ReadResult::kTimeout;
  uint8_t chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == EINTR) return ReadResult::kInterrupted;
  if (n <= 0) return ReadResult::kClosed;
  bytes->insert(bytes->end(), chunk, chunk + n);
  return ReadResult::kPacket;
}

void Connection::ShutdownSending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}
