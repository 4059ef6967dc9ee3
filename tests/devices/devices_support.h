// Loopback sockets, waiting and recording helpers for the device tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/gportref.h"

namespace devtest {

// Polls condition every 5 ms until it holds or timeoutMs passed.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

// A TCP port on which nothing listens right now (testFreePort).
uint16_t FreeLoopbackPort();
// Waits until the port can be bound (another listener gone); false after timeoutMs.
bool WaitPortFree(uint16_t port, int timeoutMs);
// A socket listening on 0.0.0.0:port (SO_REUSEADDR), or -1.
int ListenOn(uint16_t port);

// Connects to 127.0.0.1:port, retrying refused connects until timeoutMs; -1 on failure.
// receiveBuffer > 0 sets the socket's receive buffer (bytes) before it connects,
// so the window it offers is small from the start.
int ConnectLoopback(uint16_t port, int timeoutMs, int receiveBuffer = 0);
// The shared state says a host is attached (hostAttachedGet).
bool HostAttached();
// Waits until the server serves the host connected on fd (HostAttached): fd,
// or -1 once a test failure says what failed (a connect that failed, fd < 0,
// or a host never served, fd then closed).
int WaitServed(int fd, int timeoutMs);
// A host connected as ConnectLoopback connects it, once it is served (WaitServed).
int ConnectServedHost(uint16_t port, int timeoutMs, int receiveBuffer = 0);
// The local port of a connected socket (the port its peer sees); 0 when unknown.
uint16_t LocalPort(int fd);
bool SendAll(int fd, const uint8_t* bytes, size_t count);
// Reads until count bytes arrived, the peer closed, or timeoutMs passed.
std::vector<uint8_t> ReceiveBytes(int fd, size_t count, int timeoutMs);
// True when the peer closed (recv 0 or an error) within timeoutMs.
bool WaitPeerClosed(int fd, int timeoutMs);
// Closes with an immediate reset (SO_LINGER 0).
void CloseWithReset(int fd);
void CloseSocket(int fd);

// A socket port reference on 0.0.0.0:port whose location is unique to this
// process and tag, so device locks of parallel test processes never meet.
GPortRef TestPortRef(uint16_t port, const std::string& tag);

// Bytes 0, 1, 2, ... (mod 251, so block boundaries never line up with it).
std::vector<uint8_t> Pattern(size_t count, uint8_t seed);

// Records what a device's read callback receives. Optionally holds the
// receive thread inside the callback until Release().
class ReadRecorder {
 public:
  static int32_t Callback(const uint8_t* bytes, int32_t count, void* context);

  std::vector<uint8_t> Bytes();
  std::vector<int32_t> Blocks();
  size_t Total();
  int32_t Calls() { return calls_.load(); }

  void HoldInCallback() { hold_.store(true); }
  bool WaitHeld(int timeoutMs);  // a call is waiting inside the callback
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<uint8_t> bytes_;
  std::vector<int32_t> blocks_;
  std::atomic<int32_t> calls_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> held_{false};
};

// Position of needle in haystack at or after from, or npos.
size_t Find(const std::string& haystack, const std::string& needle, size_t from = 0);

}  // namespace devtest
