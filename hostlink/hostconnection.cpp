// The host connection: owns the server device, the host receive buffer and
// its lock; keeps the host byte queue; sends to the host.
//
// Threads: the worker thread opens, closes, queries and moves bytes; the
// server device's receive thread writes into the host receive buffer through
// hostReceiveCallback; hostSend runs on any thread.
//
// The device pointer is read by senders only under sendGuard, and the worker
// thread takes it away under the same guard before it destroys the device,
// so no send ever reaches a device that is being destroyed. The guard is held
// only for one packet's copy into the write buffer.
#include "hostlink/hostconnection.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "record/counters.h"
#include "hostlink/hostobserver.h"
#include "hostlink/hostoptions.h"
#include "hostlink/mgrwake.h"
#include "framework/gcircularbuffer.h"
#include "framework/gportref.h"
#include "framework/gratelimit.h"
#include "framework/gserversocketdevice.h"
#include "framework/gstringutils.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "hostconnection";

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

// Recursive so that an observer may itself send. Held only for one packet's
// copy, which is itself bounded by the write buffer lock's 2000 ms.
GRecursiveMutex sendGuard;
// Owned. Written under sendGuard by the worker, which also reads it without
// (it is the only writer): not checked, the analysis has no "either".
GServerSocketDevice* serverDevice = nullptr;
HostSendObserver sendObserver GUARDED_BY(sendGuard) = nullptr;
void* sendObserverContext GUARDED_BY(sendGuard) = nullptr;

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

// Packets for the host dropped because its output was full (it stopped
// reading), reported at most once a second with the counts since the last
// report; the totals since start-up are kept apart. Any thread.
std::atomic<uint32_t> droppedRepliesUnreported{0};
std::atomic<uint32_t> droppedDataUnreported{0};
std::atomic<uint64_t> droppedRepliesTotal{0};
std::atomic<uint64_t> droppedDataTotal{0};
GMutex dropReportGuard;
// A drop line at most once a second; one said at once starts the second
// again. Taken under dropReportGuard, so a forced line's reset and admission
// go together.
GRateLimit dropReports GUARDED_BY(dropReportGuard){1};

// Traces the packets dropped since the last line: when due (a second after
// the last line), or at once with now set (the host left, or the connection
// closes).
void reportDroppedPackets(bool now) {
  GMutexLock guard(dropReportGuard);
  // Only a line said starts a second: nothing to say, nothing admitted.
  if (droppedRepliesUnreported.load() == 0 && droppedDataUnreported.load() == 0) {
    return;
  }
  if (now) {
    dropReports.Reset();
  }
  if (!dropReports.Admit(nullptr)) {
    return;
  }
  const uint32_t replies = droppedRepliesUnreported.exchange(0);
  const uint32_t data = droppedDataUnreported.exchange(0);
  if (replies == 0 && data == 0) {
    return;
  }
  const uint32_t total = replies + data;
  TraceString(10,
              "The host is not reading: " + CountOf(total, "packet", "packets") + " for it " +
                  (total == 1 ? "was" : "were") + " dropped whole. Data: " +
                  std::to_string(data) + ", replies: " + std::to_string(replies) + ".",
              kModule, __LINE__, OutputPriority::kWarning);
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

// Whether everything queued for the host has been handed to its socket.
bool outputSentToHost() {
  GRecursiveMutexLock guard(sendGuard);
  return serverDevice == nullptr || serverDevice->OutputSent();
}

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

// HostSendBatch: how many batches are open on this thread, and whether a
// send in them queued bytes whose drain wake-up is still owed.
thread_local int sendBatchDepth = 0;
thread_local bool sendBatchWakeOwed = false;

// A collecting batch's packets, in order, not yet queued. Allocated on a
// thread's first collecting batch and kept for its next ones.
struct CollectedSends {
  static constexpr int32_t kBytes = 16 * 1024;
  static constexpr int32_t kWrites = 2048;
  uint8_t bytes[kBytes];
  GCircularBuffer::WholeWrite writes[kWrites];
  bool reply[kWrites];
  int32_t byteCount = 0;
  int32_t writeCount = 0;
};
thread_local int sendCollectDepth = 0;
thread_local std::unique_ptr<CollectedSends> collected;

bool dropsUnreported() {
  return droppedRepliesUnreported.load(std::memory_order_relaxed) != 0 ||
         droppedDataUnreported.load(std::memory_order_relaxed) != 0;
}

// A packet dropped whole: counted, and traced when a line is due.
void countDropped(bool reply) {
  if (reply) {
    droppedRepliesUnreported.fetch_add(1, std::memory_order_relaxed);
    droppedRepliesTotal.fetch_add(1, std::memory_order_relaxed);
  } else {
    droppedDataUnreported.fetch_add(1, std::memory_order_relaxed);
    droppedDataTotal.fetch_add(1, std::memory_order_relaxed);
  }
  counterAdd(reply ? Counter::kDroppedReplies : Counter::kDroppedData);
}

// Queues this thread's collected packets, in order, each whole or dropped
// and counted, and empties the collection. With send, what the write buffer
// holds is sent (or the drain woken) at once; otherwise the wake-up is owed
// to the outermost batch.
void queueCollected(bool send) {
  CollectedSends& sends = *collected;
  if (sends.writeCount == 0) {
    return;
  }
  {
    GRecursiveMutexLock guard(sendGuard);
    if (sendObserver != nullptr) {
      const uint8_t* bytes = sends.bytes;
      for (int32_t i = 0; i < sends.writeCount; ++i) {
        sendObserver(bytes, static_cast<uint8_t>(sends.writes[i].count), sendObserverContext);
        bytes += sends.writes[i].count;
      }
    } else if (serverDevice != nullptr) {
      for (int32_t i = 0; i < sends.writeCount; ++i) {
        sends.writes[i].keepFree = sends.reply[i] ? 0 : kHostReplyReserve;
      }
      const int32_t queued =
          serverDevice->QueueWriteWholeEach(sends.bytes, sends.writes, sends.writeCount, send);
      if (queued > 0) {
        counterAdd(Counter::kHostPacketsOut, static_cast<uint64_t>(queued));
        if (!send) {
          sendBatchWakeOwed = true;
        }
      }
      if (queued >= 0 && queued < sends.writeCount) {
        for (int32_t i = 0; i < sends.writeCount; ++i) {
          if (sends.writes[i].result != GCircularBuffer::kWritten) {
            countDropped(sends.reply[i]);
          }
        }
      }
    }
  }
  sends.writeCount = 0;
  sends.byteCount = 0;
  if (dropsUnreported()) {
    reportDroppedPackets(false);
  }
}

// Adds a packet to this thread's collection, queueing what it holds first
// when the packet does not fit.
void collect(const uint8_t* bytes, uint8_t count, bool reply) {
  if (!collected) {
    collected.reset(new CollectedSends);
  }
  CollectedSends& sends = *collected;
  if (sends.byteCount + count > CollectedSends::kBytes ||
      sends.writeCount == CollectedSends::kWrites) {
    queueCollected(false);
  }
  std::memcpy(sends.bytes + sends.byteCount, bytes, count);
  sends.byteCount += count;
  GCircularBuffer::WholeWrite& write = sends.writes[sends.writeCount];
  write.count = count;
  write.result = GCircularBuffer::kNoRoom;
  sends.reply[sends.writeCount] = reply;
  ++sends.writeCount;
}

// hostSend and hostSendData: keepFree is the room the packet must leave free
// in the write buffer (0 for replies).
uint8_t sendToHost(const uint8_t* bytes, uint8_t count, bool reply) {
  if (count == 0 || bytes == nullptr) {
    return 0;
  }
  if (sendCollectDepth > 0) {
    collect(bytes, count, reply);
    return count;
  }
  GRecursiveMutexLock guard(sendGuard);
  if (sendObserver != nullptr) {
    sendObserver(bytes, count, sendObserverContext);
    return count;
  }
  if (serverDevice == nullptr) {
    return 0;
  }
  // A packet goes into the write buffer whole or not at all: a host that
  // stopped reading loses whole packets, never parts of them.
  const bool batched = sendBatchDepth > 0;
  const int32_t result =
      serverDevice->QueueWriteWhole(bytes, count, reply ? 0 : kHostReplyReserve, !batched);
  if (batched && result == 0) {
    sendBatchWakeOwed = true;
  }
  if (result == GDeviceIO::kQueueFull) {
    countDropped(reply);
    reportDroppedPackets(false);
    return 0;
  }
  if (dropsUnreported()) {
    reportDroppedPackets(false);  // the counts since the last line, when it is due
  }
  if (result != 0) {
    return 0;
  }
  counterAdd(Counter::kHostPacketsOut);
  return count;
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
  {
    GRecursiveMutexLock guard(sendGuard);
    serverDevice = device;
  }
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
  reportDroppedPackets(true);
  {
    // A receive thread waiting for a departing host's leftovers stops
    // waiting: the device's close waits for that thread.
    GMutexLock guard(departureGuard);
    departureCancelled = true;
  }
  departureChanged.notify_all();
  GServerSocketDevice* device = nullptr;
  {
    // Waits for a send in progress; later senders find no device.
    GRecursiveMutexLock guard(sendGuard);
    device = serverDevice;
    serverDevice = nullptr;
  }
  // Stops the receive thread (the last writer of the receive buffer) and the
  // drain thread before the buffer and its lock go.
  delete device;
  delete receiveBuffer;
  receiveBuffer = nullptr;
  delete receiveLock;
  receiveLock = nullptr;
}

void hostConnectionOutputFill(int32_t* used, int32_t* capacity) {
  GRecursiveMutexLock guard(sendGuard);
  const bool open = serverDevice != nullptr && serverDevice->IsOpen();
  if (used != nullptr) {
    *used = open ? serverDevice->QueuedWriteBytes() : 0;
  }
  if (capacity != nullptr) {
    *capacity = open ? serverDevice->WriteBufferCapacity() : 0;
  }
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
  reportDroppedPackets(true);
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
  while (repliesAwaited() != 0 || !outputSentToHost()) {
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

HostSendBatch::HostSendBatch(Mode mode) : collects_(mode == kCollect) {
  ++sendBatchDepth;
  if (collects_) {
    ++sendCollectDepth;
  }
}

HostSendBatch::~HostSendBatch() {
  if (collects_ && --sendCollectDepth == 0 && collected) {
    // The outermost batch sends as it queues; an inner one leaves the send
    // to the outermost.
    const bool outermost = sendBatchDepth == 1;
    if (collected->writeCount > 0) {
      queueCollected(outermost);
      if (outermost) {
        sendBatchWakeOwed = false;  // queueCollected sent everything queued
      }
    }
  }
  if (--sendBatchDepth > 0 || !sendBatchWakeOwed) {
    return;
  }
  sendBatchWakeOwed = false;
  GRecursiveMutexLock guard(sendGuard);
  if (serverDevice != nullptr) {
    serverDevice->SendQueued();
  }
}

uint8_t hostSend(const uint8_t* bytes, uint8_t count) { return sendToHost(bytes, count, true); }

uint8_t hostSendData(const uint8_t* bytes, uint8_t count) {
  return sendToHost(bytes, count, false);
}

uint64_t hostDroppedReplies() { return droppedRepliesTotal.load(std::memory_order_relaxed); }

uint64_t hostDroppedData() { return droppedDataTotal.load(std::memory_order_relaxed); }

void hostRecordDroppedData(uint32_t packets) {
  droppedDataUnreported.fetch_add(packets, std::memory_order_relaxed);
  droppedDataTotal.fetch_add(packets, std::memory_order_relaxed);
  counterAdd(Counter::kDroppedData, packets);
  reportDroppedPackets(false);
}

uint8_t hostSendByte(uint8_t byte) { return hostSend(&byte, 1); }

void hostDumpInput(const uint8_t* bytes, int16_t count, const char* label) {
  dumpLine("Input from Host", label, bytes, count);
}

void hostDumpOutput(const uint8_t* bytes, int16_t count, const char* label) {
  dumpLine("Output to Host", label, bytes, count);
}

void hostSetSendObserver(HostSendObserver observer, void* context) {
  GRecursiveMutexLock guard(sendGuard);
  sendObserver = observer;
  sendObserverContext = context;
}

void hostQueueBytes(const uint8_t* bytes, uint32_t count) {
  if (bytes == nullptr) {
    return;
  }
  ByteQueue_Put(&hostQueue, bytes, static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)));
}
