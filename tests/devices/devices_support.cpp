// Loopback sockets, waiting and recording helpers for the device tests.
#include "devices/devices_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "hostlink/managerstate.h"
#include "support/freeport.h"

namespace devtest {

// Runs the condition on the calling thread and stops at the first true, which lets callers pass
// one with side effects, such as opening a socket. It is tried at least once, even with a timeout
// of 0.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last try after the deadline, so a condition that came true during the final sleep is
      // not reported as a timeout.
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// Takes address and port in host byte order, as INADDR_ANY and INADDR_LOOPBACK are defined, and
// converts both to network order.
sockaddr_in AnyAddress(uint16_t port, uint32_t address) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int ListenOn(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  // Lets the bind succeed while old connections on this port are still in TIME_WAIT; without it,
  // reusing a port soon after a test could fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = AnyAddress(port, INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreeLoopbackPort() { return testFreePort(); }

// Probes by really listening on the port and closing the probe at once. The answer holds for that
// moment only, since the port is not reserved.
bool WaitPortFree(uint16_t port, int timeoutMs) {
  return WaitFor(
      [port] {
        const int fd = ListenOn(port);
        if (fd < 0) {
          return false;
        }
        close(fd);
        return true;
      },
      timeoutMs);
}

uint16_t LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

int ConnectLoopback(uint16_t port, int timeoutMs, int receiveBuffer) {
  int result = -1;
  WaitFor(
      [&] {
        // Each attempt uses a fresh socket, because the state of a socket after a failed connect
        // is unspecified. Failed ones are closed here; the connected one passes to the caller, who
        // must close it.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          return false;
        }
        // Has to come before connect: TCP settles the window scale in the handshake, so a later
        // change would not shape the first window offered.
        if (receiveBuffer > 0 &&
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
          close(fd);
          return false;
        }
        const sockaddr_in a = AnyAddress(port, INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          result = fd;
          return true;
        }
        close(fd);
        return false;
      },
      timeoutMs);
  return result;
}

// Drops the change count. False can also mean that the state lock could not be taken in time.
bool HostAttached() {
  uint32_t changes = 0;
  return hostAttachedGet(&changes);
}

// Takes over fd on failure, so a caller that gets -1 has nothing left to close. The attached state
// belongs to the process and not to fd, so an earlier host must be gone before this can tell
// anything about the new one.
int WaitServed(int fd, int timeoutMs) {
  if (fd < 0) {
    ADD_FAILURE() << "the host did not connect";
    return -1;
  }
  if (!WaitFor(HostAttached, timeoutMs)) {
    ADD_FAILURE() << "the host connected but was not served within " << timeoutMs << " ms";
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectServedHost(uint16_t port, int timeoutMs, int receiveBuffer) {
  // The timeout applies to each of the two steps: with 2000 ms the call can take about 4000 ms.
  return WaitServed(ConnectLoopback(port, timeoutMs, receiveBuffer), timeoutMs);
}

// Repeats send because one call may take only part of the bytes. There is no timeout, so on a
// blocking socket it waits as long as the peer does not read. A count of 0 gives true.
bool SendAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The timeout covers the whole read, not each piece. A timeout or a closed peer gives the shorter
// result collected so far, so callers must check the size.
std::vector<uint8_t> ReceiveBytes(int fd, size_t count, int timeoutMs) {
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[4096];
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      // A poll that timed out or was interrupted goes back to the deadline check, which decides
      // whether to stop.
      continue;
    }
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // read. For 5000 bytes the requests are at most 4096 and then, if that came in full, 904.
    const size_t want = std::min(sizeof buffer, count - out.size());
    const ssize_t n = recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool WaitPeerClosed(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    // Data still arriving is read and thrown away, since the end of the stream only shows once
    // everything before it has been read.
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return true;
    }
  }
}

void CloseWithReset(int fd) {
  // Linger on with 0 seconds makes close drop unsent data and send a reset instead of the normal
  // shutdown.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Accepts the -1 that the connecting helpers give on failure.
void CloseSocket(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

GPortRef TestPortRef(uint16_t port, const std::string& tag) {
  // The process id keeps parallel test processes apart. Within one process, the same tag gives the
  // same location again, which is how two references can mean one port.
  const std::string location = "devtest-" + std::to_string(getpid()) + "-" + tag;
  GPortRef ref(5, location, location, 0, 0, nullptr, 0);
  ref.SetIPAddr(0);
  ref.SetPort(port);
  return ref;
}

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    // The seed shifts the start: with seed 7 the bytes run 7, 8, up to 250, then 0 from index 244.
    out[i] = static_cast<uint8_t>((i + seed) % 251);
  }
  return out;
}

// The context must be the recorder itself and must outlive the device's use of the callback.
// Returning count reports the whole block as taken.
int32_t ReadRecorder::Callback(const uint8_t* bytes, int32_t count, void* context) {
  ReadRecorder* self = static_cast<ReadRecorder*>(context);
  std::unique_lock<std::mutex> lock(self->mutex_);
  self->bytes_.insert(self->bytes_.end(), bytes, bytes + count);
  self->blocks_.push_back(count);
  self->calls_.fetch_add(1);
  if (self->hold_.load()) {
    self->held_.store(true);
    // Waiting gives up the mutex, so a test can still read Bytes or Total while the receive thread
    // is held. The block was recorded before the wait and is already visible then.
    self->released_.wait(lock, [self] { return !self->hold_.load(); });
  }
  return count;
}

std::vector<uint8_t> ReadRecorder::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::vector<int32_t> ReadRecorder::Blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

size_t ReadRecorder::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.size();
}

bool ReadRecorder::WaitHeld(int timeoutMs) {
  return WaitFor([this] { return held_.load(); }, timeoutMs);
}

void ReadRecorder::Release() {
  // hold_ changes under the mutex so that it cannot fall between the waiter's check and its sleep,
  // where the notification would be lost and the receive thread would stay held.
  std::lock_guard<std::mutex> lock(mutex_);
  hold_.store(false);
  released_.notify_all();
}

size_t Find(const std::string& haystack, const std::string& needle, size_t from) {
  return haystack.find(needle, from);
}

}  // namespace devtest
