/*
 * Backs the shell test program: main looks up the class named by the first argument in a registry
 * filled during static initialization, builds it and hands it to QtTest. The other helpers are
 * called from the tests themselves. They swap descriptor 2 for a temporary file, probe loopback
 * ports under time limits, and hold a fake device library call on its calling thread until an
 * atomic gate opens.
 */
#include "shell/shell_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QStringList>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "hostlink/hostoptions.h"
#include "support/fakedevlib.h"
#include "support/freeport.h"

namespace {

// A function-local static is built on first use, so registrations made by static initializers of
// other source files work whatever order those files are initialized in.
std::map<std::string, TestFactory>& registry() {
  static std::map<std::string, TestFactory> classes;
  return classes;
}

}  // namespace

bool registerTestClass(const char* name, TestFactory factory) {
  // A repeated name replaces the earlier factory.
  registry()[name] = std::move(factory);
  return true;
}

// ---- Standard error ------------------------------------------------------

StderrCapture::StderrCapture() {
  char pattern[] = "/tmp/shell_stderr_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) {
    // savedFd_ stays -1 and path_ empty, so the destructor does nothing and Text() returns an
    // empty string.
    return;
  }
  path_ = pattern;
  // Flushed before the swap, so text already buffered goes to the real standard error and not into
  // the capture.
  std::fflush(stderr);
  savedFd_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  if (savedFd_ >= 0) {
    std::fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    // Show what was captured, so a failing test's log keeps the trace.
    const std::string text = Text();
    if (!text.empty()) {
      ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
      (void)ignored;
    }
  }
  if (!path_.empty()) {
    unlink(path_.c_str());
  }
}

// Opens the file by name for its own read offset, leaving the position where descriptor 2 writes
// next untouched. The destructor therefore unlinks only after its last call here.
std::string StderrCapture::Text() const {
  std::string text;
  FILE* file = std::fopen(path_.c_str(), "rb");
  if (file == nullptr) {
    return text;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  std::fclose(file);
  return text;
}

// ---- Loopback TCP ----------------------------------------------------------

int connectLoopback(int port) {
  // Non-blocking, so that the poll below can limit the connection attempt to 2 s.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd waiter{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT is also raised when a connection fails; SO_ERROR tells a refusal from success.
    if (poll(&waiter, 1, 2000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      close(fd);
      return -1;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool portAccepts(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

bool waitForPeerClose(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Recomputed each round, so early wakeups and incoming data don't extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Received data is dropped and the wait goes on; a reset connection counts as closed too.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

void closeSocket(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

// ---- Gated device library ---------------------------------------------------

namespace {

std::atomic<bool> gateOpen{false};
std::atomic<int> exclusiveCount{0};

// Holds exclusive access (worker thread) until the gate opens, at most 10 s.
void holdExclusive(const std::string& call) {
  if (call.rfind("exclusive ", 0) != 0) return;
  // Counted before the wait, so a test can see the request while the worker is still held.
  exclusiveCount.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gateOpen.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void installGatedLibrary() {
  fakeDevlibReset();
  fakeDevlib().onCall = holdExclusive;
  fakeDevlibInstall();
}

// Nothing closes the gate again, so later exclusive calls in this process pass without waiting.
void releaseExclusiveGate() { gateOpen.store(true); }

int exclusiveRequests() { return exclusiveCount.load(); }

// ---- Test program --------------------------------------------------------

int testHostPort = 0;

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  testHostPort = testFreePort();
  HostOptions options;
  options.port = static_cast<uint16_t>(testHostPort);
  hostOptionsSet(options);
  // count() leaves the map unchanged, whereas operator[] would insert an empty factory for an
  // unknown name.
  if (argc < 2 || registry().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: %s <class> [QtTest arguments]; classes:", argv[0]);
    for (const auto& entry : registry()) {
      std::fprintf(stderr, " %s", entry.first.c_str());
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::unique_ptr<QObject> test(registry()[argv[1]]());
  // QtTest sees the class name as the program name.
  return QTest::qExec(test.get(), argc - 1, argv + 1);
}
