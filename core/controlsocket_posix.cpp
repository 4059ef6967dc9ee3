// The control socket's server: one thread of its own polls the listening
// socket, a wake eventfd and its few connections; no relay thread ever
// waits for it, and it never waits for a client (every socket is
// non-blocking, a request has kControlRequestTimeoutMs to arrive and a
// status reply kReplyTimeoutMs to leave).
//
// The thread alone owns the connections. controlServerStart and
// controlServerStop run on the main thread; the wake eventfd is written by
// Stop and by the capture's writer thread (frames for a live capture).
#include "core/controlsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bridgestatus.h"
#include "record/capture.h"
#include "core/controlcapture.h"
#include "core/controlshow.h"
#include "core/statusjson.h"
#include "framework/gratelimit.h"
#include "framework/gstringutils.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "controlsocket";

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 8;       // more at once are told "busy" at accept
// Live captures stay open for as long as their readers wish: they may take
// this many of the connections, so that a status request always finds room.
constexpr size_t kMaxCaptures = kMaxConnections - 2;
constexpr int kReplyTimeoutMs = 5000;       // a status reply leaves within this
constexpr size_t kCaptureChannelBytes = 4 * 1024 * 1024;  // frames waiting per live capture
constexpr int kListenBacklog = 8;
constexpr int kFinalSendMs = 2000;          // the last frames' wait for the readers, at stop
constexpr size_t kCaptureTakesPerPass = 8;  // channel takes per live capture per pass

enum class Phase { kRequest, kReply, kCapture };

struct Connection {
  int fd = -1;
  Phase phase = Phase::kRequest;
  std::string request;
  bool inputEnded = false;  // the client shut its end: the answer is still sent
  std::string out;  // bytes still to send, from outSent on
  size_t outSent = 0;
  Clock::time_point deadline;  // kRequest and kReply only
  std::shared_ptr<ControlCaptureChannel> channel;  // kCapture only
  int64_t peerPid = 0;
};

// Under the main thread's start/stop only, read by the server thread after
// the start (published by the thread's creation).
int listenFd = -1;
int wakeFd = -1;
std::string socketPath;
std::thread server;
std::atomic<bool> stopRequested{false};
GRateLimit refusedTraces(1);
GRateLimit busyTraces(1);
size_t liveCaptures = 0;  // server thread only: connections in Phase::kCapture

constexpr char kBusyAnswer[] = "ERROR busy: too many connections at once; try again.\n";

void closeFd(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

void wake(void*) {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(wakeFd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

// The peer's process id when it runs as our user; -1 (traced, rate-limited)
// when it does not, or its credentials cannot be read.
int64_t admittedPeer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return -1;
  }
  if (credentials.uid == geteuid()) {
    return credentials.pid;
  }
  uint64_t notShown = 0;
  if (refusedTraces.Admit(&notShown)) {
    TraceString(10,
                "Control socket: refused process " + std::to_string(credentials.pid) + " of user " +
                    std::to_string(credentials.uid) + ": only this program's own user may ask." +
                    (notShown != 0 ? " (" + std::to_string(notShown) + " more not shown.)" : ""),
                kModule, __LINE__);
  }
  return -1;
}

void endCapture(Connection* connection) {
  if (connection->channel == nullptr) {
    return;
  }
  connection->channel->Close();
  --liveCaptures;
  const uint64_t dropped = connection->channel->Dropped();
  std::string line = "Control socket: the live capture of process " +
                     std::to_string(connection->peerPid) + " ended after " +
                     CountOf(connection->channel->Offered(), "frame", "frames");
  line += dropped != 0 ? ", " + std::to_string(dropped) + " of them dropped: its reader did not "
                                                           "keep up."
                       : ".";
  TraceString(10, line, kModule, __LINE__);
  connection->channel.reset();
}

// A whole request line arrived: prepares the answer.
void answer(Connection* connection, const std::string& request) {
  connection->deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  connection->phase = Phase::kReply;
  if (request == kControlRequestStatus) {
    connection->out = statusJsonText(mgrStatusSnapshot()) + "\n";
    return;
  }
  if (request == kControlRequestCapture) {
    if (!captureIsStarted()) {
      connection->out = std::string(kControlErrorPrefix) + "the capture does not run.\n";
      return;
    }
    if (liveCaptures >= kMaxCaptures) {
      connection->out = std::string(kControlErrorPrefix) + "busy: " +
                        std::to_string(kMaxCaptures) + " live captures run already.\n";
      return;
    }
    ++liveCaptures;
    connection->channel = std::make_shared<ControlCaptureChannel>(kCaptureChannelBytes, wake,
                                                                  nullptr);
    const std::string name = "process " + std::to_string(connection->peerPid);
    TraceString(10, "Control socket: a live capture for " + name + " begins.", kModule,
                __LINE__);
    captureAttach(controlCaptureSink(connection->channel, "the live capture of " + name));
    connection->out = kControlCaptureReady;
    connection->phase = Phase::kCapture;
    return;
  }
  if (request == kControlRequestShow) {
    // Headless, nothing is shown: the request changes nothing.
    connection->out = controlShowRequest() ? std::string(kControlShown)
                                           : std::string(kControlErrorPrefix) +
                                                 "no window: the bridge runs headless.\n";
    return;
  }
  connection->out = std::string(kControlErrorPrefix) + "unknown request.\n";
}

// Reads what the client sent. False when the connection is to be closed.
bool readFrom(Connection* connection) {
  char buffer[kControlRequestMax];
  for (;;) {
    const ssize_t got = recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (got == 0) {
      // The client shut its end. A request it completed is still answered
      // (the answer may have been made in this very pass); without one, the
      // client left or gave up.
      connection->inputEnded = true;
      return connection->phase == Phase::kReply;
    }
    if (connection->phase != Phase::kRequest) {
      continue;  // nothing more is asked for: ignored
    }
    connection->request.append(buffer, static_cast<size_t>(got));
    const size_t end = connection->request.find('\n');
    if (end == std::string::npos) {
      if (connection->request.size() >= kControlRequestMax) {
        connection->out = std::string(kControlErrorPrefix) + "request too long.\n";
        connection->phase = Phase::kReply;
        connection->deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
      }
      continue;
    }
    answer(connection, connection->request.substr(0, end));
  }
}

// Sends what waits. False when the connection is to be closed (an error, or
// a reply that is complete).
//
// A live capture's channel wakes this thread only when it goes from empty
// to non-empty, so the channel is taken again each time what was taken has
// left: the pass ends with the socket full (POLLOUT brings the next) or the
// channel empty (its next frame wakes the thread). A pass that reaches
// kCaptureTakesPerPass takes with frames still coming wakes the thread
// itself, so the other connections get their turn and these frames theirs.
bool sendTo(Connection* connection) {
  for (size_t takes = 0;; ++takes) {
    if (connection->phase == Phase::kCapture && connection->outSent == connection->out.size()) {
      if (takes == kCaptureTakesPerPass) {
        wake(nullptr);
        break;
      }
      connection->out.clear();
      connection->outSent = 0;
      connection->channel->TakeAll(&connection->out);
    }
    while (connection->outSent < connection->out.size()) {
      const ssize_t sent =
          send(connection->fd, connection->out.data() + connection->outSent,
               connection->out.size() - connection->outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      connection->outSent += static_cast<size_t>(sent);
    }
    if (connection->phase != Phase::kCapture || connection->out.empty()) {
      break;  // a reply sent whole, or a channel found empty
    }
  }
  return connection->phase != Phase::kReply;
}

// Sends what the channel still holds, waiting for the reader until deadline.
void sendFinal(Connection* connection, Clock::time_point deadline) {
  while (sendTo(connection)) {
    if (connection->outSent == connection->out.size()) {
      connection->channel->TakeAll(&connection->out);
      if (connection->out.size() == connection->outSent) {
        return;  // all sent
      }
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return;
    }
    pollfd wait = {connection->fd, POLLOUT, 0};
    if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return;
    }
  }
}

void acceptClients(std::vector<std::unique_ptr<Connection>>* connections) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // EAGAIN: none left; anything else: tried again at the next wake
    }
    const int64_t pid = admittedPeer(fd);
    if (pid < 0) {
      close(fd);
      continue;
    }
    if (connections->size() >= kMaxConnections) {
      // Said, not only closed: the client tells a busy bridge from a
      // refusal. The line fits any fresh socket's buffer; a failure to
      // send it loses nothing more than the word.
      ssize_t sent;
      do {
        sent = send(fd, kBusyAnswer, sizeof kBusyAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      close(fd);
      uint64_t notShown = 0;
      if (busyTraces.Admit(&notShown)) {
        TraceString(10,
                    "Control socket: process " + std::to_string(pid) + " told busy: " +
                        std::to_string(kMaxConnections) + " connections are open." +
                        (notShown != 0 ? " (" + std::to_string(notShown) + " more not shown.)"
                                       : ""),
                    kModule, __LINE__);
      }
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peerPid = pid;
    connection->deadline = Clock::now() + std::chrono::milliseconds(kControlRequestTimeoutMs);
    connections->push_back(std::move(connection));
  }
}

void closeConnection(Connection* connection) {
  endCapture(connection);
  closeFd(connection->fd);
  connection->fd = -1;
}

void serve() {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> polled;
  while (!stopRequested.load()) {
    polled.clear();
    polled.push_back({wakeFd, POLLIN, 0});
    polled.push_back({listenFd, POLLIN, 0});
    int timeoutMs = -1;
    const auto now = Clock::now();
    for (const auto& connection : connections) {
      // A client whose input ended is only written to: its end reads as
      // ready for ever.
      short events = connection->inputEnded ? 0 : POLLIN;
      if (connection->outSent < connection->out.size()) {
        events |= POLLOUT;
      }
      polled.push_back({connection->fd, events, 0});
      if (connection->phase != Phase::kCapture) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              connection->deadline - now)
                              .count();
        const int wait = static_cast<int>(std::max<int64_t>(left, 0) + 1);
        timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
      }
    }
    const int ready = poll(polled.data(), polled.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) {
      TraceString(10, "Control socket: poll failed: " + ErrnoText(errno) + "; it stops.",
                  kModule, __LINE__);
      break;
    }
    if (stopRequested.load()) {
      break;
    }
    bool woken = false;
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      woken = read(wakeFd, &count, sizeof count) > 0;
    }
    const size_t existing = connections.size();
    if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
      acceptClients(&connections);
    }
    const auto after = Clock::now();
    for (size_t i = 0; i < existing; ++i) {
      Connection* connection = connections[i].get();
      const short revents = polled[i + 2].revents;
      bool keep = true;
      if (!connection->inputEnded && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        keep = readFrom(connection);
      }
      if (keep && (woken || (revents & POLLOUT) != 0 || connection->outSent < connection->out.size() ||
                   connection->phase != Phase::kRequest)) {
        keep = sendTo(connection);
      }
      if (keep && connection->phase != Phase::kCapture && after >= connection->deadline) {
        keep = false;  // too slow to ask, or to take its reply
      }
      if (!keep) {
        closeConnection(connection);
      }
    }
    // New connections may already have their request waiting.
    for (size_t i = existing; i < connections.size(); ++i) {
      Connection* connection = connections[i].get();
      if (!readFrom(connection) || !sendTo(connection)) {
        closeConnection(connection);
      }
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const auto& c) { return c->fd < 0; }),
                      connections.end());
  }
  // The capture stopped before this server (every frame of the run is in
  // the channels now): what waits goes to the live captures' readers, for at
  // most kFinalSendMs in all, then every connection closes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kFinalSendMs);
  for (auto& connection : connections) {
    if (connection->phase == Phase::kCapture && connection->fd >= 0) {
      sendFinal(connection.get(), deadline);
    }
    closeConnection(connection.get());
  }
}

}  // namespace

std::string controlSocketPath(const std::string& folder, uint16_t port) {
  return folder + "/xelbdevmgrx." + std::to_string(port) + ".sock";
}

bool controlServerStart(const std::string& folder, uint16_t port) {
  if (server.joinable()) {
    return true;
  }
  const std::string path = controlSocketPath(folder, port);
  auto fail = [&path](const std::string& why) {
    TraceString(10, "No control socket at " + path + ": " + why +
                        " The bridge runs without it (no status or live capture).",
                kModule, __LINE__);
    return false;
  };
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    return fail("the path is too long.");
  }
  std::string why;
  const int folderFd = OpenRuntimeFolder(folder, false, &why);
  if (folderFd < 0) {
    return fail("the runtime folder " + folder + " " + why + ".");
  }
  close(folderFd);
  // We hold the port's lock: a socket left at the path is an earlier run's.
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || existing.st_uid != geteuid()) {
      return fail("something else is there; it is left alone.");
    }
    if (unlink(path.c_str()) != 0) {
      return fail(ErrnoText(errno) + ".");
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return fail(ErrnoText(errno) + ".");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    return fail(ErrnoText(error) + ".");
  }
  // The folder is already the user's alone; the socket is too.
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    return fail(ErrnoText(error) + ".");
  }
  const int eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd < 0) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    return fail(ErrnoText(error) + ".");
  }
  listenFd = fd;
  wakeFd = eventFd;
  socketPath = path;
  stopRequested.store(false);
  server = std::thread(serve);
  TraceString(10, "Control socket at " + path + ".", kModule, __LINE__);
  return true;
}

void controlServerStop() {
  if (!server.joinable()) {
    return;
  }
  stopRequested.store(true);
  wake(nullptr);
  server.join();
  unlink(socketPath.c_str());
  closeFd(listenFd);
  closeFd(wakeFd);
  listenFd = -1;
  wakeFd = -1;
  socketPath.clear();
}
