// Sending to the host: packets queued whole into the host connection's write
// buffer (or dropped whole and counted), batches and collections of them,
// and the drop report.
//
// Threads: hostSend and hostSendData run on any thread (the loop's pass, a
// device library's read thread); the worker gives and takes the device.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "record/counters.h"
#include "hostlink/hostconnection.h"
#include "hostlink/hostsend_internal.h"
#include "framework/gcircularbuffer.h"
#include "framework/gratelimit.h"
#include "framework/gserversocketdevice.h"
#include "framework/gstringutils.h"
#include "framework/gthreadsafety.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "hostsend";

// Recursive so that an observer may itself send. Held only while packets are
// copied into the write buffer, which is itself bounded by the write buffer
// lock's 2000 ms.
GRecursiveMutex sendGuard;
// Not owned: the host connection's device, given and taken away by the worker
// (hostSendSetDevice) under sendGuard, so no send reaches a device being
// destroyed.
GServerSocketDevice* sendDevice GUARDED_BY(sendGuard) = nullptr;
HostSendObserver sendObserver GUARDED_BY(sendGuard) = nullptr;
void* sendObserverContext GUARDED_BY(sendGuard) = nullptr;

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
    } else if (sendDevice != nullptr) {
      for (int32_t i = 0; i < sends.writeCount; ++i) {
        sends.writes[i].keepFree = sends.reply[i] ? 0 : kHostReplyReserve;
      }
      const int32_t queued =
          sendDevice->QueueWriteWholeEach(sends.bytes, sends.writes, sends.writeCount, send);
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
    hostReportDroppedPackets(false);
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
  if (sendDevice == nullptr) {
    return 0;
  }
  // A packet goes into the write buffer whole or not at all: a host that
  // stopped reading loses whole packets, never parts of them.
  const bool batched = sendBatchDepth > 0;
  const int32_t result =
      sendDevice->QueueWriteWhole(bytes, count, reply ? 0 : kHostReplyReserve, !batched);
  if (batched && result == 0) {
    sendBatchWakeOwed = true;
  }
  if (result == GDeviceIO::kQueueFull) {
    countDropped(reply);
    hostReportDroppedPackets(false);
    return 0;
  }
  if (dropsUnreported()) {
    hostReportDroppedPackets(false);  // the counts since the last line, when it is due
  }
  if (result != 0) {
    return 0;
  }
  counterAdd(Counter::kHostPacketsOut);
  return count;
}

}  // namespace

void hostReportDroppedPackets(bool now) {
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

void hostSendSetDevice(GServerSocketDevice* device) {
  GRecursiveMutexLock guard(sendGuard);
  sendDevice = device;
}

bool hostOutputSent() {
  GRecursiveMutexLock guard(sendGuard);
  return sendDevice == nullptr || sendDevice->OutputSent();
}

void hostConnectionOutputFill(int32_t* used, int32_t* capacity) {
  GRecursiveMutexLock guard(sendGuard);
  const bool open = sendDevice != nullptr && sendDevice->IsOpen();
  if (used != nullptr) {
    *used = open ? sendDevice->QueuedWriteBytes() : 0;
  }
  if (capacity != nullptr) {
    *capacity = open ? sendDevice->WriteBufferCapacity() : 0;
  }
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
  if (sendDevice != nullptr) {
    sendDevice->SendQueued();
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
  hostReportDroppedPackets(false);
}

uint8_t hostSendByte(uint8_t byte) { return hostSend(&byte, 1); }

void hostSetSendObserver(HostSendObserver observer, void* context) {
  GRecursiveMutexLock guard(sendGuard);
  sendObserver = observer;
  sendObserverContext = context;
}
