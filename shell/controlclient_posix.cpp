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
#include <cstring>
#include <string>
#include <vector>

#include "core/controlsocket.h"
#include "framework/gutils.h"

namespace {

constexpr int kStatusTimeoutS = 5;                 // per send and receive of a status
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

std::string errnoText(int error) { return std::strerror(error); }

// Connects to the bridge of port, checking that the folder and the socket
// are the user's own (a socket another user planted could lie).
ControlResult connectTo(const std::string& folder, uint16_t port, Descriptor* socketFd,
                        std::string* error) {
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (folderFd < 0) {
    if (errno == ENOENT) {
      return ControlResult::kNotRunning;
    }
    *error = "cannot open " + folder + ": " + errnoText(errno);
    return ControlResult::kFailed;
  }
  std::string why;
  const bool privateFolder = LockObjectIsPrivate(folderFd, folder, &why);
  close(folderFd);
  if (!privateFolder) {
    *error = why;
    return ControlResult::kFailed;
  }
  const std::string path = controlSocketPath(folder, port);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return ControlResult::kNotRunning;
    }
    *error = "cannot reach " + path + ": " + errnoText(errno);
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
    *error = "cannot make a socket: " + errnoText(errno);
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
    *error = "cannot connect to " + path + ": " + errnoText(errno);
    return ControlResult::kFailed;
  }
  return ControlResult::kOk;
}

// The bridge closed at once without a word: the peer check refused us.
const char kNoAnswer[] =
    "the bridge closed the connection without an answer (it answers only its own user)";

bool sendAll(int fd, const std::string& text, std::string* error) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Closed at once without a word: the peer check refused us.
      *error = errno == EPIPE || errno == ECONNRESET
                   ? kNoAnswer
                   : "the bridge did not take the request: " + errnoText(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void setTimeouts(int fd, int seconds) {
  timeval timeout{};
  timeout.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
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
  Descriptor fd;
  const ControlResult connected = connectTo(folder, port, &fd, error);
  if (connected != ControlResult::kOk) {
    return connected;
  }
  setTimeouts(fd.get(), kStatusTimeoutS);
  if (!sendAll(fd.get(), std::string(kControlRequestStatus) + "\n", error)) {
    return ControlResult::kFailed;
  }
  reply->clear();
  char buffer[kReceiveBlock];
  for (;;) {
    const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == ECONNRESET && reply->empty()) {
      break;  // refused, with the request unread
    }
    if (got < 0) {
      *error = "no answer from the bridge: " + errnoText(errno);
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
    *error = "the bridge says: " + reply->substr(std::strlen(kControlErrorPrefix));
    error->erase(error->find_last_not_of('\n') + 1);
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
    *error = "cannot watch for SIGINT and SIGTERM: " + errnoText(errno);
    return ControlResult::kFailed;
  }
  Descriptor fd;
  const ControlResult connected = connectTo(folder, port, &fd, error);
  if (connected != ControlResult::kOk) {
    return connected;
  }
  setTimeouts(fd.get(), kStatusTimeoutS);
  if (!sendAll(fd.get(), std::string(kControlRequestCapture) + "\n", error)) {
    return ControlResult::kFailed;
  }
  // The answer line, read a byte at a time so that no frame byte is taken.
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    char byte = 0;
    const ssize_t got = recv(fd.get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      *error = got == 0 ? kNoAnswer : "no answer from the bridge: " + errnoText(errno);
      return ControlResult::kFailed;
    }
    answer.push_back(byte);
    if (answer.size() > kControlRequestMax * 4) {
      *error = "the bridge's answer is malformed";
      return ControlResult::kFailed;
    }
  }
  if (answer != kControlCaptureReady) {
    answer.pop_back();
    *error = "the bridge says: " + answer.substr(answer.compare(0, std::strlen(kControlErrorPrefix),
                                                                kControlErrorPrefix) == 0
                                                     ? std::strlen(kControlErrorPrefix)
                                                     : 0);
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
      *error = "poll failed: " + errnoText(errno);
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
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const unsigned long value = std::stoul(digits);
    if (value > 0 && value <= 65535) {
      candidates.push_back(static_cast<uint16_t>(value));
    }
  }
  closedir(directory);
  for (uint16_t port : candidates) {
    Descriptor fd;
    std::string error;
    if (connectTo(folder, port, &fd, &error) == ControlResult::kOk) {
      ports.push_back(port);
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

ControlResult controlClientShow(const std::string& folder, uint16_t port, std::string* error) {
  Descriptor fd;
  const ControlResult connected = connectTo(folder, port, &fd, error);
  if (connected != ControlResult::kOk) {
    return connected;
  }
  setTimeouts(fd.get(), kStatusTimeoutS);
  if (!sendAll(fd.get(), std::string(kControlRequestShow) + "\n", error)) {
    return ControlResult::kFailed;
  }
  std::string reply;
  char buffer[kReceiveBlock];
  while (reply.find('\n') == std::string::npos) {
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
