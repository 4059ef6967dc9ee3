// Free ports for the tests' own servers.
#include "support/freeport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace {

// Below the system's ephemeral range (32768 and up): an outgoing connection
// of another test never takes the port between the choice and the bind.
constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kPortCount = 12000;
constexpr int kAttempts = 1000;

bool portIsFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

}  // namespace

uint16_t testFreePort() {
  // Seeded apart per process and call, so tests running side by side choose
  // different ports.
  static std::mt19937 chooser(static_cast<uint32_t>(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(getpid()) << 16)));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const uint16_t port = static_cast<uint16_t>(kFirstPort + chooser() % kPortCount);
    if (portIsFree(port)) {
      return port;
    }
  }
  return 0;
}
