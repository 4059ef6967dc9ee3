// Display probes: one connect to the display's socket, closed at once.
#include "displayprobe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

constexpr int kX11TcpBase = 6000;
constexpr int kTcpConnectWaitMs = 1000;

// A connect of a Unix stream socket to path; abstract when the path starts
// with '@' (the '@' stands for the leading NUL).
bool unixSocketAccepts(const std::string& path) {
  sockaddr_un address{};
  // A longer path would overrun sun_path; the strict limit also leaves one zero byte from the
  // initialiser behind the path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
  }
  // Counts just the bytes of the path, because an abstract name is as long as the length says and
  // extra zero bytes would make another name: "@/tmp/.X11-unix/X0" gives 18 bytes after the
  // offset.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  close(fd);
  return result == 0;
}

// A TCP connect to host:port that gives up after kTcpConnectWaitMs.
bool tcpAccepts(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool accepted = false;
  // Goes through the resolved addresses until one accepts; a socket that cannot be created just
  // moves on to the next.
  for (addrinfo* entry = found; entry != nullptr && !accepted; entry = entry->ai_next) {
    const int fd =
        socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      continue;
    }
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
      accepted = true;
    } else if (errno == EINPROGRESS) {
      // The non-blocking connect is still under way. Poll returns 1 when it has ended, well or
      // badly, and 0 on timeout; SO_ERROR then tells a completed connection (0) from a refused
      // one.
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      accepted = poll(&wait, 1, kTcpConnectWaitMs) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return accepted;
}

}  // namespace

bool XDisplayAnswers(const std::string& display) {
  // "localhost:10.0" splits into host "localhost" and number "10", tried at TCP port 6010; the
  // screen after the dot is ignored.
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string host = display.substr(0, colon);
  const std::string rest = display.substr(colon + 1);
  const std::string number = rest.substr(0, rest.find('.'));
  // Five digits at most keep std::stoi within int, so it cannot throw here.
  if (number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int displayNumber = std::stoi(number);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return unixSocketAccepts("@" + path) || unixSocketAccepts(path);
  }
  if (host[0] == '/') {
    return unixSocketAccepts(display);  // a socket path given in full
  }
  return tcpAccepts(host, kX11TcpBase + displayNumber);
}

bool WaylandDisplayAnswers(const std::string& name, const std::string& runtimeDir) {
  if (name.empty()) {
    return false;
  }
  if (name[0] == '/') {
    return unixSocketAccepts(name);
  }
  // A relative name needs a runtime directory: "wayland-0" in "/run/user/1000" is tried as
  // "/run/user/1000/wayland-0".
  return !runtimeDir.empty() && unixSocketAccepts(runtimeDir + "/" + name);
}
