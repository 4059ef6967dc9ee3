// An open device stream of the simulated library: the device behind it and
// the thread that delivers its reads to the caller's read callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device/xelblib.h"
#include "framework/gthreadsafety.h"

namespace xelbsim {

using Bytes = std::vector<uint8_t>;

// What the device behind a stream does. Every operation runs with the owning
// stream's lock held: OnWrite on the writer's thread, OnTick on the stream's
// delivery thread. Each Bytes appended to out is one unit of device output.
class StreamBehaviour {
 public:
  virtual ~StreamBehaviour() = default;
  // The device's answer to one write (any number of units, or none).
  virtual void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) = 0;
  // Interval of unsolicited output; zero for none.
  virtual std::chrono::nanoseconds TickPeriod() const { return std::chrono::nanoseconds(0); }
  // One unit of unsolicited output, once per TickPeriod from the stream's open.
  virtual void OnTick(std::deque<Bytes>* out) { (void)out; }
  // True: the output is a byte stream, so queued units are joined into one
  // read and every kSplitEvery-th read is cut after kSplitAt bytes (the rest
  // is the next read). False: every unit is one read of its own.
  virtual bool IsByteStream() const { return false; }
  // Whether the write just handed to OnWrite is refused (the stream's Write
  // then fails); asked right after each OnWrite.
  virtual bool LastWriteRefused() const { return false; }
  // Output due at times of the device's own (a replay): true with *due set
  // when a unit waits, however far off. TakeDue appends the next unit. The
  // stream takes units only while little of its output waits undelivered
  // (kMaxQueuedScheduled), so such output is never dropped.
  virtual bool NextDue(std::chrono::steady_clock::time_point* due) const {
    (void)due;
    return false;
  }
  virtual void TakeDue(std::deque<Bytes>* out) { (void)out; }
  // True when OnWrite may schedule output (NextDue) rather than answer at
  // once: a write then wakes the delivery thread.
  virtual bool HasSchedule() const { return false; }
  // True when the output is paced by its reader: while the read callback
  // says the reader is behind (XELB_READ_READER_BEHIND), the next read waits
  // (ReaderPacing). A device that sends on its own clock does not wait.
  virtual bool PacedByReader() const { return false; }

  // Takes back a unit the stream has delivered, so its storage serves a
  // later unit (NewUnit) instead of a fresh allocation per unit. At most
  // kMaxSpareUnits are kept; the rest are freed.
  void RecycleUnit(Bytes&& unit);

 protected:
  // A unit of size zero bytes, on a recycled unit's storage when one is kept.
  Bytes NewUnit(size_t size);

 private:
  static constexpr size_t kMaxSpareUnits = 64;
  std::vector<Bytes> spareUnits_;  // delivered units whose storage waits for reuse
};

// How long a paced stream's next read waits after the read callback's
// result: after XELB_READ_READER_BEHIND 1 ms, doubling while the reader stays
// behind, at most kMaxReaderHold; nothing after a read taken without it.
// Delivery thread only.
class ReaderPacing {
 public:
  static constexpr std::chrono::microseconds kFirstHold{1000};
  static constexpr std::chrono::microseconds kMaxReaderHold{8000};
  std::chrono::microseconds After(int32_t callbackResult);

 private:
  std::chrono::microseconds hold_{0};
};

// Delivery of byte streams: deterministic, so tests can rely on it.
constexpr uint32_t kSplitEvery = 4;      // every 4th read of a stream is cut...
constexpr size_t kSplitAt = 5;           // ...after its 5th byte
constexpr size_t kMaxReadBytes = 1024;   // longest joined read

// A writer waits while this much device output waits undelivered, as a device
// takes no more commands while its answers are not read: the queue stays
// bounded however fast a caller writes. The stream's own delivery thread (a
// callback writing) never waits. On a stream with unsolicited output the
// bound comes on top of what that output may hold (kMaxQueuedUnsolicited):
// a writer waits for its answers, never for data the caller has not read.
constexpr size_t kMaxQueuedBeforeWrite = 256 * 1024;
// Unsolicited output pauses while this much waits undelivered (units made
// meanwhile are dropped and counted). A delivery thread that was held up
// makes its missed ticks all at once, so the queue must hold the stream for
// the longest delay the thread meets: bytes = rate x longest delay x margin.
// 4 MiB holds 166 ms of the stream at 25.3 MB/s (253-byte packets at 100000
// a second). The delays it was sized from are in bench/README.md,
// "Measurement notes".
constexpr size_t kMaxQueuedUnsolicited = 4 * 1024 * 1024;
// Scheduled output is taken from its behaviour while less than this waits
// undelivered: the reader's pace holds the schedule back, nothing is lost.
constexpr size_t kMaxQueuedScheduled = 64 * 1024;

class Stream {
 public:
  // callback must not be null. The delivery thread starts at once.
  Stream(XelbReadCallback callback, uintptr_t context, std::unique_ptr<StreamBehaviour> behaviour);
  // Stops and joins the thread if that was not done. REQUIRES: not called on
  // the delivery thread.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Hands a write to the device; its answer is delivered later on the
  // delivery thread, never inside this call. Waits first while
  // kMaxQueuedBeforeWrite bytes (more than unsolicited output may hold)
  // wait undelivered (not on the delivery thread). False once the stream
  // stops.
  bool Write(const uint8_t* bytes, uint32_t count) EXCLUDES(mutex_);

  // Stops delivery: no callback starts after this call. Called on any other
  // thread it also waits until a callback in progress has returned and the
  // thread has ended, and returns true. Called on the delivery thread itself
  // (a callback closing its own stream) it returns false at once; the thread
  // ends when the callback returns and Join must follow on another thread.
  bool Stop() EXCLUDES(mutex_);
  // Waits for a stopped stream's thread to end. Not on the delivery thread.
  void Join();
  // True on the stream's delivery thread.
  bool OnDeliveryThread() EXCLUDES(mutex_);

  // What the delivery thread met since the open, for the benchmark's
  // measurement of scheduling delays (XELBSIM_REPORT_DELAYS).
  struct DeliveryReport {
    std::chrono::nanoseconds longestLateness{0};  // a tick made this long after it was due
    uint64_t unsolicitedDropped = 0;              // units made but dropped: the queue was full
    uint64_t ticksSkipped = 0;                    // ticks never made: the backlog was too old
  };
  DeliveryReport Report() EXCLUDES(mutex_);

 private:
  // What the delivery thread took off the queues in one go and delivers
  // from without the lock, so writers queue more meanwhile. Delivery thread
  // only.
  struct Taken {
    std::deque<Bytes> units;  // a unit stream's reads, one per unit
    Bytes bytes;              // a byte stream's output, joined
    size_t at = 0;            // bytes already delivered from bytes
    bool Empty() const { return units.empty() && at == bytes.size(); }
  };

  void Run() EXCLUDES(mutex_);
  // Takes everything queued into *taken (empty on entry).
  void TakeQueued(Taken* taken) REQUIRES(mutex_);
  // The next read, taken off *taken: a byte stream's read points into
  // taken->bytes; a unit stream's read is moved into *unit (whose previous
  // storage goes to *spent). Delivery thread, without the lock.
  std::pair<const uint8_t*, size_t> NextRead(Taken* taken, Bytes* unit, std::vector<Bytes>* spent);
  // Moves produced units to the queue, dropping unsolicited output while
  // too much waits. A byte stream's units are joined into queuedStream_
  // and their storage goes back to the behaviour at once.
  void Enqueue(std::deque<Bytes>* produced, bool unsolicited) REQUIRES(mutex_);

  const XelbReadCallback callback_;
  const uintptr_t context_;
  GMutex mutex_;  // guards the behaviour's state and everything below it
  const std::unique_ptr<StreamBehaviour> behaviour_ PT_GUARDED_BY(mutex_);
  const size_t writeBound_;  // queued bytes at which a writer waits

  std::condition_variable wake_;
  std::condition_variable room_;  // a waiting writer: the queue went below its bound
  int writersWaiting_ GUARDED_BY(mutex_) = 0;
  // Device output not yet taken by the delivery thread: a unit stream's
  // units, or a byte stream's bytes joined in the order made.
  std::deque<Bytes> queue_ GUARDED_BY(mutex_);
  Bytes queuedStream_ GUARDED_BY(mutex_);
  // A write's answer on its way to the queue: kept for its storage.
  std::deque<Bytes> written_ GUARDED_BY(mutex_);
  // Output not yet delivered: queued, taken, or in a read callback that has
  // not returned yet. Writers wait on it (writeBound_).
  size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  const bool byteStream_;  // the behaviour's IsByteStream, fixed at the open
  // Reads delivered so far (byte streams: split rule). Delivery thread only.
  uint32_t reads_ = 0;
  DeliveryReport report_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The delivery thread sleeps: a write must wake it.
  bool waiting_ GUARDED_BY(mutex_) = false;
  std::thread::id deliveryId_ GUARDED_BY(mutex_);
  std::thread thread_;  // joined by Stop/Join on another thread
};

}  // namespace xelbsim
