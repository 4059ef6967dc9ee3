// The host connection: owns the server device, the host receive buffer and
// its lock; keeps the host byte queue; waits for a departing host's answers.
// Sending to the host is hostsend.cpp's.
//
// Threads: the worker thread opens, closes, queries and moves bytes; the
// server device's receive thread writes into the host receive buffer through
// hostReceiveCallback.
//
// The worker gives the senders the device once it exists and takes it away
// from them (hostSendSetDevice) before it destroys it, so no send ever
// reaches a device that is being destroyed.
#include "hostlink/hostconnection.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostlink/hostobserver.h"
#include "hostlink/hostoptions.h"
#include "hostlink/hostsend_internal.h"
#include "hostlink/mgrwake.h"
#include "framework/gcircularbuffer.h"
#include "framework/gportref.h"
#include "framework/gserversocketdevice.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

namespace {

constexpr int32_t kHostQueueStorage = 10000;       // holds 9999
constexpr int32_t kReceiveBufferCapacity = 10000;
constexpr uint32_t kTransferMaximum = 10000;
constexpr int32_t kReceiveLockLevel = 3;
constexpr int32_t kDevicePriorityLevel = 3;
constexpr size_t kDumpLineBuffer = 2048;  // a 253-byte packet's dump takes about 800
// The write buffer to the host, in bytes. It holds the stream while the drain
// thread or the host's reader is held up beyond what the sockets buffer, so
// it is sized as rate x longest delay x margin: 4 MiB holds 166 ms of the
// DAQX stream at 25.3 MB/s, the rate the bridge is built to carry, and the
// sockets buffer more behind it. A host held up longer loses whole packets,
// counted in the drop line, never part of one. The delays it was sized from
// are in bench/README.md, "Measurement notes".
constexpr int32_t kHostWriteBufferCapacity = 4 * 1024 * 1024;

// The loop's pass only. Bound to its storage from load, so it can be used
// before hostConnectionOpen.
uint8_t hostQueueStorage[kHostQueueStorage] GUARDED_BY(mgrPassLock);
ByteQueue hostQueue GUARDED_BY(mgrPassLock) = {hostQueueStorage, 0, 0, kHostQueueStorage};

GCircularBuffer* receiveBuffer = nullptr;  // owned; worker thread
GPriorityMutex* receiveLock = nullptr;     // owned; destroyed after receiveBuffer
GServerSocketDevice* serverDevice = nullptr;  // owned; worker thread

// A dump line: heading, label, ":", " %02x" per byte, "\n", built in one
// buffer and written in one call, so a notice printed on another thread never
// lands inside it. A dump longer than the buffer (no packet is) goes out in
// pieces.
void dumpLine(const char* heading, const char* label, const uint8_t* bytes, int16_t count) {
  if (ConsoleIsQuiet()) {
    return;
  }
  char line[kDumpLineBuffer];
  int length = std::snprintf(line, sizeof line, "%s - %s:", heading, label != nullptr ? label : "");
  size_t used = length > 0 ? std::min(static_cast<size_t>(length), sizeof line - 1) : 0;
  static const char kHex[] = "0123456789abcdef";
  if (bytes != nullptr) {
    for (int16_t i = 0; i < count; ++i) {
      if (used + 4 > sizeof line) {
        ConsoleWrite(line, used);
        used = 0;
      }
      line[used++] = ' ';
      line[used++] = kHex[bytes[i] >> 4];
      line[used++] = kHex[bytes[i] & 0x0F];
    }
  }
  if (used + 1 > sizeof line) {
    ConsoleWrite(line, used);
    used = 0;
  }
  line[used++] = '\n';
  ConsoleWrite(line, used);
}

std::string openProblem;  // worker thread; why the last open failed

// A host's end of stream: the receive thread waits in hostInputEnded while
// the loop finishes the host's bytes. inputEndPending mirrors
// waitingForLoop for the loop's look at every pass, which takes no lock.
GMutex departureGuard;
std::condition_variable departureChanged;
bool waitingForLoop GUARDED_BY(departureGuard) = false;
bool loopHandledInput GUARDED_BY(departureGuard) = false;
bool departureCancelled GUARDED_BY(departureGuard) = false;  // the connection closes
std::atomic<bool> inputEndPending{false};
constexpr auto kDepartureLookInterval = std::chrono::milliseconds(1);

// One sentence for the user: why the server device did not open, and what
// to do about it.
std::string describeOpenFailure(const GServerSocketDevice& device, const HostOptions& options) {
  const std::string port = std::to_string(options.port);
  if (!device.DeviceLockUsable()) {
    return "port " + port + ": its device lock " + device.DeviceLockName() +
           " was refused (the line above says why): remove that object if it is not this " +
           "user's, or give this one another port with --port.";
  }
  if (!device.OwnsDevice()) {
    const int32_t holder = device.DeviceLockHolder();
    const std::string who =
        holder > 0 ? "another process (pid " + std::to_string(holder) + ")" : "another program";
    return "port " + port + " is in use by " + who + ", which holds its device lock " +
           device.DeviceLockName() + ": stop it, or give this one another port with --port.";
  }
  const int error = device.OpenError();
  const std::string where =
      "cannot listen on " + GIPAddressText(options.listenAddress) + " port " + port;
  if (error == 0) {
    return where + ": the lines above say why.";
  }
  const std::string cause = where + ": " + ErrnoText(error) + ". ";
  switch (error) {
    case EADDRINUSE:
      return cause + "Another program serves that port: stop it, or give this one another " +
             "port with --port.";
    case EADDRNOTAVAIL:
      return cause + "Give --listen an address of this machine.";
    case EACCES:
      return cause + "Ports below 1024 need privileges: give a higher one with --port.";
    case EAFNOSUPPORT:
      return cause + "This machine has no IPv6: give --listen an IPv4 address.";
    default:
      return cause + "Check --listen and --port.";
  }
}

// Registered by the device side when it opens its stream; read on the
// receive thread while a leaving host's answers drain.
std::atomic<HostRepliesAwaited> repliesAwaitedProbe{nullptr};

uint64_t repliesAwaited() {
  const HostRepliesAwaited probe = repliesAwaitedProbe.load();
  return probe != nullptr ? probe() : 0;
}

}  // namespace

bool hostConnectionOpen() {
  if (serverDevice != nullptr || receiveBuffer != nullptr || receiveLock != nullptr) {
    hostConnectionClose();  // opened twice: never leave the first set behind
  }
  ByteQueue_Init(&hostQueue, hostQueueStorage, kHostQueueStorage);
  receiveLock = new GPriorityMutex(kReceiveLockLevel, "");

  openProblem.clear();
  GPortRef portRef(GServerSocketDevice::kSocketPortType, "", "", 0, 0, nullptr, 0);
  {
    const std::vector<GPortRef> ports =
        GServerSocketDevice::ListAvailablePorts(GServerSocketDevice::kSocketPortType);
    if (!ports.empty()) {
      portRef = ports.front();
    }
  }
  // Where to listen. The location, and so the device lock's name, is the
  // address text of the address and port really listened on: servers on
  // different ports never meet, two on one port exclude each other.
  const HostOptions options = hostOptionsGet();
  std::string location;
  FormatSocketAddress(options.listenAddress, options.port, &location);
  portRef = GPortRef(portRef.GetPortType(), location, location, portRef.GetParam1(),
                     portRef.GetParam2(), nullptr, 0);
  portRef.SetIPAddr(GIPAddressIPv4(options.listenAddress));
  portRef.SetPort(options.port);
  GServerSocketDevice* device = new GServerSocketDevice(&portRef);
  device->SetListenAddress(options.listenAddress);
  receiveBuffer = new GCircularBuffer(kReceiveBufferCapacity);
  receiveBuffer->SetMutex(receiveLock);

  device->SetReadCallback(hostReceiveCallback, receiveBuffer);
  device->SetPriorityLevel(kDevicePriorityLevel);
  device->SetBufferedWrite(true);
  device->SetWriteBufferCapacity(kHostWriteBufferCapacity);
  device->SetPeerFilter(hostPeerAllowed);
  device->SetReceiveLimit(hostReceiveRoom);
  device->SetHandOverGate(true);
  device->SetInputEndedHandler(hostInputEnded);
  device->SetObserver(hostServerObserver());
  {
    GMutexLock guard(departureGuard);
    departureCancelled = false;
  }
  device->SetIdleTimeout(options.idleTimeoutS);
  const int32_t result = device->Open(&portRef);
  serverDevice = device;
  hostSendSetDevice(device);
  // A device that does not own its port (another thread or process holds the
  // port's device lock) refuses Open with the result 0 without opening.
  const bool open = result == 0 && device->IsOpen();
  if (!open) {
    openProblem = describeOpenFailure(*device, options);
  }
  return open;
}

std::string hostConnectionOpenProblem() { return openProblem; }

std::string hostConnectionListeningText() {
  return serverDevice != nullptr ? serverDevice->ListeningText() : std::string();
}

void hostConnectionClose() {
  hostReportDroppedPackets(true);
  {
    // A receive thread waiting for a departing host's leftovers stops
    // waiting: the device's close waits for that thread.
    GMutexLock guard(departureGuard);
    departureCancelled = true;
  }
  departureChanged.notify_all();
  // Waits for a send in progress; later senders find no device.
  hostSendSetDevice(nullptr);
  GServerSocketDevice* device = serverDevice;
  serverDevice = nullptr;
  // Stops the receive thread (the last writer of the receive buffer) and the
  // drain thread before the buffer and its lock go.
  delete device;
  delete receiveBuffer;
  receiveBuffer = nullptr;
  delete receiveLock;
  receiveLock = nullptr;
}

bool hostConnectionIsOpen() { return serverDevice != nullptr && serverDevice->IsOpen(); }

bool hostConnectionIsReady() { return serverDevice != nullptr && serverDevice->IsReady(); }

bool hostConnectionClearOutput() {
  if (serverDevice != nullptr) {
    serverDevice->ClearIO();
  }
  return true;
}

void hostConnectionHandOver(uint32_t changeCount) {
  // The receive thread is waiting for this call before it serves the next
  // host, so everything in the receive buffer belongs to the host that left.
  if (receiveBuffer != nullptr) {
    receiveBuffer->Clear();
  }
  ByteQueue_Clear(&hostQueue);
  hostReportDroppedPackets(true);
  if (serverDevice != nullptr) {
    serverDevice->ClearIO();
    serverDevice->ResumeReceive();
    serverDevice->AcknowledgeDeparture(changeCount);
  }
}

void hostSetRepliesAwaited(HostRepliesAwaited awaited) { repliesAwaitedProbe.store(awaited); }

void hostInputEnded(void* /*context*/, bool hostReset) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostDepartureLimitMs);
  GMutexLock lock(departureGuard);
  waitingForLoop = true;
  loopHandledInput = false;
  inputEndPending.store(true);
  lock.Unlock();
  mgrWake();
  lock.Lock();
  const bool handled = departureChanged.wait_until(
      lock.Native(), deadline,
      []() REQUIRES(departureGuard) { return loopHandledInput || departureCancelled; });
  waitingForLoop = false;
  inputEndPending.store(false);
  if (!handled || departureCancelled || hostReset) {
    return;
  }
  // The device's replies arrive on the library's thread and go out on the
  // sender's or the drain's: looked at until both are done.
  lock.Unlock();
  while (repliesAwaited() != 0 || !hostOutputSent()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return;
    }
    lock.Lock();
    const bool cancelled =
        departureChanged.wait_until(lock.Native(), std::min(deadline, now + kDepartureLookInterval),
                                    []() REQUIRES(departureGuard) { return departureCancelled; });
    lock.Unlock();
    if (cancelled) {
      return;
    }
  }
}

bool hostInputEndPending() { return inputEndPending.load(); }

void hostInputHandled() {
  {
    GMutexLock guard(departureGuard);
    if (!waitingForLoop) {
      return;
    }
    loopHandledInput = true;
  }
  departureChanged.notify_all();
}

uint32_t hostBytesReceivedPending() {
  GCircularBuffer* buffer = receiveBuffer;
  if (buffer == nullptr) {
    return 0;
  }
  return static_cast<uint32_t>(std::max(buffer->NumBytesAvailable(), 0));
}

int32_t hostReceiveCallback(const uint8_t* bytes, int32_t count, void* context) {
  if (context == nullptr) {
    return 0;
  }
  static_cast<GCircularBuffer*>(context)->Write(bytes, count);
  mgrHostBytesArrived();  // host bytes wait: a pass starts at once
  return count;
}

int32_t hostReceiveRoom(void* context) {
  if (context == nullptr) {
    return 0;
  }
  const int32_t held = static_cast<GCircularBuffer*>(context)->NumBytesAvailable();
  return std::max(kReceiveBufferCapacity - held, 0);
}

uint32_t hostTransferReceived(uint8_t* transferBuffer, uint32_t transferSize) {
  if (receiveBuffer == nullptr || transferBuffer == nullptr) {
    return 0;
  }
  const int32_t room = ByteQueue_Capacity(&hostQueue) - ByteQueue_Count(&hostQueue);
  const uint32_t wanted =
      std::min({static_cast<uint32_t>(std::max(room, 0)), transferSize, kTransferMaximum});
  if (wanted == 0) {
    return 0;
  }
  const int32_t moved = receiveBuffer->Read(transferBuffer, static_cast<int32_t>(wanted));
  if (moved <= 0) {
    return 0;
  }
  ByteQueue_Put(&hostQueue, transferBuffer, moved);
  if (serverDevice != nullptr) {
    serverDevice->ResumeReceive();  // room was made: a held-back host goes on
  }
  return static_cast<uint32_t>(moved);
}

uint32_t hostBytesAvailable() { return static_cast<uint32_t>(ByteQueue_Count(&hostQueue)); }

uint8_t hostReadByte() {
  uint8_t byte = 0;
  ByteQueue_GetByte(&hostQueue, &byte);
  return byte;
}

uint32_t hostPeekBytes(uint32_t offset, const uint8_t** bytes) {
  if (offset >= hostBytesAvailable()) {
    return 0;
  }
  return static_cast<uint32_t>(
      ByteQueue_PeekSpan(&hostQueue, static_cast<int32_t>(offset), bytes));
}

void hostSkipBytes(uint32_t count) {
  ByteQueue_Skip(&hostQueue, static_cast<int32_t>(std::min(count, hostBytesAvailable())));
}

void hostDumpInput(const uint8_t* bytes, int16_t count, const char* label) {
  dumpLine("Input from Host", label, bytes, count);
}

void hostDumpOutput(const uint8_t* bytes, int16_t count, const char* label) {
  dumpLine("Output to Host", label, bytes, count);
}

void hostQueueBytes(const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr) {
    return;
  }
  ByteQueue_Put(&hostQueue, bytes, static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)));
}
