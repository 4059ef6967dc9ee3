#include "controlclient.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/controlsocket.h"
#include "framework/gstringutils.h"
#include "framework/gutils.h"

namespace {

// Every call ends within this: connecting, sending and reading a status
// together (a stopped bridge, or one whose backlog is full, blocks connect).
constexpr int kCallTimeoutMs = 5000;
// A bridge that does not accept within this, while listing the running
// ones, is not listed.
constexpr int kProbeTimeoutMs = 1000;
constexpr size_t kStatusReplyMax = 4 * 1024 * 1024;
constexpr size_t kReceiveBlock = 65536;

// Closes the descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Sets the socket's send and receive timeouts (which bound connect, too) to
// what is left until deadline, at least a millisecond. False when nothing
// is left.
bool boundBy(int fd, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return false;
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(left / 1000000);
  timeout.tv_usec = static_cast<suseconds_t>(std::max<int64_t>(left % 1000000, 1));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return true;
}

std::string silentText(Clock::duration bound) {
  return "the bridge did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
         " s (it may be stopped, or too busy to take the connection)";
}

// Connects to the bridge of port, checking that the folder and the socket
// are the user's own (a socket another user planted could lie).
// Bounded by deadline (a connect that timed out is kFailed).
ControlResult connectTo(const std::string& folder, uint16_t port, Clock::time_point deadline,
                        Descriptor* socketFd, std::string* error) {
  std::string why;
  const int folderFd = OpenRuntimeFolder(folder, false, &why);
  if (folderFd < 0) {
    if (errno == ENOENT) {
      return ControlResult::kNotRunning;
    }
    // Said without a full stop: the caller's line ends the sentence.
    *error = "the runtime folder " + folder + " is refused: it " + why;
    return ControlResult::kFailed;
  }
  close(folderFd);
  const std::string path = controlSocketPath(folder, port);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return ControlResult::kNotRunning;
    }
    *error = "cannot reach " + path + ": " + ErrnoText(errno);
    return ControlResult::kFailed;
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
    *error = path + " is not a socket of this user's: not used";
    return ControlResult::kFailed;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    *error = "the path " + path + " is too long";
    return ControlResult::kFailed;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  socketFd->reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd->get() < 0) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return ControlResult::kFailed;
  }
  if (!boundBy(socketFd->get(), deadline)) {
    *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
    return ControlResult::kFailed;
  }
  int result;
  do {
    result = connect(socketFd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return ControlResult::kNotRunning;  // a socket file left by a bridge that died
    }
    if (errno == EAGAIN || errno == EINPROGRESS) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      return ControlResult::kFailed;
    }
    *error = "cannot connect to " + path + ": " + ErrnoText(errno);
    return ControlResult::kFailed;
  }
  return ControlResult::kOk;
}

// The bridge closed at once without a word: the peer check refused us
// (when it is too busy, it says so).
const char kNoAnswer[] =
    "the bridge closed the connection without an answer (it answers only its own user)";

// The error for an "ERROR ..." answer line (without its line feed).
std::string bridgeSays(const std::string& line) {
  std::string said = line.compare(0, std::strlen(kControlErrorPrefix), kControlErrorPrefix) == 0
                         ? line.substr(std::strlen(kControlErrorPrefix))
                         : line;
  said.erase(said.find_last_not_of('\n') + 1);
  if (said.compare(0, 6, "busy: ") == 0) {
    return "the bridge is busy: " + said.substr(6);
  }
  return "the bridge says: " + said;
}

// What the bridge said before it closed, when a request could not be sent
// (a busy bridge answers at accept and closes).
bool answerLeft(int fd, std::string* error) {
  char buffer[kControlRequestMax * 4];
  ssize_t got;
  do {
    got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || std::strncmp(buffer, kControlErrorPrefix, std::strlen(kControlErrorPrefix)) != 0) {
    return false;
  }
  *error = bridgeSays(std::string(buffer, static_cast<size_t>(got)));
  return true;
}

bool sendAll(int fd, const std::string& text, std::string* error) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int sendError = errno;
      if (answerLeft(fd, error)) {
        return false;
      }
      if (sendError == EAGAIN || sendError == EWOULDBLOCK) {
        *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      } else {
        // Closed at once without a word: the peer check refused us.
        *error = sendError == EPIPE || sendError == ECONNRESET
                     ? kNoAnswer
                     : "the bridge did not take the request: " + ErrnoText(sendError);
      }
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Connects to the bridge serving port and sends request (its line feed
// added), both by deadline. kOk with *socketFd connected; kNotRunning when
// no bridge serves port; kFailed with *error saying why.
ControlResult sendRequest(const std::string& folder, uint16_t port, const char* request,
                          Clock::time_point deadline, Descriptor* socketFd, std::string* error) {
  const ControlResult connected = connectTo(folder, port, deadline, socketFd, error);
  if (connected != ControlResult::kOk) {
    return connected;
  }
  if (!boundBy(socketFd->get(), deadline) ||
      !sendAll(socketFd->get(), std::string(request) + "\n", error)) {
    if (error->empty()) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
    }
    return ControlResult::kFailed;
  }
  return ControlResult::kOk;
}

uint64_t littleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return value;
}

}  // namespace

ControlResult controlClientStatus(const std::string& folder, uint16_t port, std::string* reply,
                                  std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  Descriptor fd;
  const ControlResult sent = sendRequest(folder, port, kControlRequestStatus, deadline, &fd, error);
  if (sent != ControlResult::kOk) {
    return sent;
  }
  reply->clear();
  char buffer[kReceiveBlock];
  for (;;) {
    if (!boundBy(fd.get(), deadline)) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      return ControlResult::kFailed;
    }
    const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == ECONNRESET && reply->empty()) {
      break;  // refused, with the request unread
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      return ControlResult::kFailed;
    }
    if (got < 0) {
      *error = "no answer from the bridge: " + ErrnoText(errno);
      return ControlResult::kFailed;
    }
    if (got == 0) {
      break;
    }
    reply->append(buffer, static_cast<size_t>(got));
    if (reply->size() > kStatusReplyMax) {
      *error = "the bridge's answer is too long";
      return ControlResult::kFailed;
    }
  }
  if (reply->empty()) {
    *error = kNoAnswer;
    return ControlResult::kFailed;
  }
  if (reply->compare(0, std::strlen(kControlErrorPrefix), kControlErrorPrefix) == 0) {
    *error = bridgeSays(*reply);
    return ControlResult::kFailed;
  }
  return ControlResult::kOk;
}

ControlResult controlClientCapture(const std::string& folder, uint16_t port,
                                   ControlFrameHandler onFrame, ControlBatchHandler onBatch,
                                   void* context, bool* interrupted, std::string* error) {
  *interrupted = false;
  // Blocked before anything else, so that an interrupt is never lost: it
  // waits in the signalfd and ends the capture between two frames.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // an output whose reader left fails with EPIPE
  Descriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) {
    *error = "cannot watch for SIGINT and SIGTERM: " + ErrnoText(errno);
    return ControlResult::kFailed;
  }
  // Connecting and the answer line are bounded; the frames then come as
  // the host's traffic does.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  Descriptor fd;
  const ControlResult sent = sendRequest(folder, port, kControlRequestCapture, deadline, &fd, error);
  if (sent != ControlResult::kOk) {
    return sent;
  }
  // The answer line, read a byte at a time so that no frame byte is taken.
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    char byte = 0;
    if (!boundBy(fd.get(), deadline)) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      return ControlResult::kFailed;
    }
    const ssize_t got = recv(fd.get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *error = silentText(std::chrono::milliseconds(kCallTimeoutMs));
      return ControlResult::kFailed;
    }
    if (got <= 0) {
      *error = got == 0 ? kNoAnswer : "no answer from the bridge: " + ErrnoText(errno);
      return ControlResult::kFailed;
    }
    answer.push_back(byte);
    if (answer.size() > kControlRequestMax * 4) {
      *error = "the bridge's answer is malformed";
      return ControlResult::kFailed;
    }
  }
  if (answer != kControlCaptureReady) {
    *error = bridgeSays(answer);
    return ControlResult::kFailed;
  }

  std::vector<uint8_t> pending;
  std::vector<uint8_t> buffer(kReceiveBlock);
  for (;;) {
    pollfd wait[2] = {{fd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    const int ready = poll(wait, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = "poll failed: " + ErrnoText(errno);
      return ControlResult::kFailed;
    }
    if ((wait[1].revents & POLLIN) != 0) {
      *interrupted = true;
      return ControlResult::kOk;
    }
    const ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (got <= 0) {
      return ControlResult::kOk;  // the bridge ended the capture (it stopped)
    }
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
    size_t at = 0;
    while (pending.size() - at >= kControlFrameHeader) {
      const uint8_t* head = pending.data() + at;
      const uint64_t length = littleEndian(head + kControlFrameLength, 4);
      if (length > kControlFrameMax) {
        *error = "the bridge sent a malformed frame";
        return ControlResult::kFailed;
      }
      if (pending.size() - at < kControlFrameHeader + length) {
        break;
      }
      const int32_t microseconds =
          static_cast<int32_t>(littleEndian(head + kControlFrameMicroseconds, 4));
      const int64_t seconds = static_cast<int64_t>(littleEndian(head + kControlFrameSeconds, 8));
      if (!onFrame(seconds, microseconds, head + kControlFrameHeader, length, context)) {
        return ControlResult::kFailed;
      }
      at += kControlFrameHeader + length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    onBatch(context);
  }
}

std::vector<uint16_t> controlClientRunningPorts(const std::string& folder) {
  std::vector<uint16_t> ports;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) {
    return ports;
  }
  const std::string prefix = "xelbdevmgrx.";
  const std::string suffix = ".sock";
  std::vector<uint16_t> candidates;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    uint64_t value = 0;
    if (digits.size() <= 5 && ParseUnsigned(digits, 65535, &value) == NumberText::kNumber &&
        value > 0) {
      candidates.push_back(static_cast<uint16_t>(value));
    }
  }
  closedir(directory);
  for (uint16_t port : candidates) {
    Descriptor fd;
    std::string error;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    if (connectTo(folder, port, deadline, &fd, &error) == ControlResult::kOk) {
      ports.push_back(port);
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

ControlResult controlClientShow(const std::string& folder, uint16_t port, std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  Descriptor fd;
  const ControlResult sent = sendRequest(folder, port, kControlRequestShow, deadline, &fd, error);
  if (sent != ControlResult::kOk) {
    return sent;
  }
  std::string reply;
  char buffer[kReceiveBlock];
  while (reply.find('\n') == std::string::npos) {
    if (!boundBy(fd.get(), deadline)) {
      break;
    }
    const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    reply.append(buffer, static_cast<size_t>(got));
  }
  if (reply != kControlShown) {
    *error = reply.empty() ? std::string(kNoAnswer) : "the bridge says: " + reply;
    error->erase(error->find_last_not_of('\n') + 1);
    return ControlResult::kFailed;
  }
  return ControlResult::kOk;
}
