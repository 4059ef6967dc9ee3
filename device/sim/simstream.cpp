// Stream delivery: one thread per open stream calls the read callback with
// the device's output, without any library lock held, so a callback may call
// back into the library (write, open, close, even close its own stream).
#include "device/sim/simstream.h"

#include <algorithm>

namespace xelbsim {

namespace {

// A thread held up longer than this makes up only this much of its missed
// ticks; older ones are skipped (never made, so never counted as lost) and
// the schedule restarts from now. About the queue's bound (166 ms at 25.3 MB/s).
constexpr std::chrono::milliseconds kMaxCatchUp{250};

// Passed for an empty read: the callback never gets a null pointer.
const uint8_t kNoBytes[1] = {0};

}  // namespace

void StreamBehaviour::RecycleUnit(Bytes&& unit) {
  if (spareUnits_.size() < kMaxSpareUnits && unit.capacity() > 0) {
    spareUnits_.push_back(std::move(unit));
  }
}

Bytes StreamBehaviour::NewUnit(size_t size) {
  if (spareUnits_.empty()) return Bytes(size, 0);
  Bytes unit = std::move(spareUnits_.back());
  spareUnits_.pop_back();
  unit.assign(size, 0);
  return unit;
}

Stream::Stream(XelbReadCallback callback, uintptr_t context,
               std::unique_ptr<StreamBehaviour> behaviour)
    : callback_(callback),
      context_(context),
      behaviour_(std::move(behaviour)),
      writeBound_(behaviour_->TickPeriod().count() > 0
                      ? kMaxQueuedUnsolicited + kMaxQueuedBeforeWrite
                      : kMaxQueuedBeforeWrite),
      byteStream_(behaviour_->IsByteStream()) {
  // The thread's id is published under the lock the thread takes first.
  GMutexLock lock(mutex_);
  thread_ = std::thread([this] { Run(); });
  deliveryId_ = thread_.get_id();
}

Stream::~Stream() {
  // The library never lets go of a stream on its own delivery thread (a
  // stream closed from its own callback is kept until it is joined), so this
  // always runs elsewhere and may wait.
  if (thread_.joinable()) Stop();
}

bool Stream::Write(const uint8_t* bytes, uint32_t count) {
  bool wake = false;
  bool refused = false;
  {
    GMutexLock lock(mutex_);
    if (std::this_thread::get_id() != deliveryId_) {
      ++writersWaiting_;
      room_.wait(lock.Native(),
                 [this]() REQUIRES(mutex_) { return stopping_ || queuedBytes_ < writeBound_; });
      --writersWaiting_;
    }
    if (stopping_) return false;
    behaviour_->OnWrite(bytes, count, &written_);
    refused = behaviour_->LastWriteRefused();
    if (written_.empty() && !behaviour_->HasSchedule()) return !refused;
    Enqueue(&written_, false);
    wake = waiting_;  // a busy delivery thread finds the answer on its own
  }
  if (wake) wake_.notify_all();
  return !refused;
}

bool Stream::Stop() {
  {
    GMutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  if (OnDeliveryThread()) return false;
  Join();
  return true;
}

void Stream::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Stream::OnDeliveryThread() {
  GMutexLock lock(mutex_);
  return std::this_thread::get_id() == deliveryId_;
}

Stream::DeliveryReport Stream::Report() {
  GMutexLock lock(mutex_);
  return report_;
}

void Stream::Enqueue(std::deque<Bytes>* produced, bool unsolicited) {
  for (Bytes& unit : *produced) {
    if (unsolicited && queuedBytes_ >= kMaxQueuedUnsolicited) {
      ++report_.unsolicitedDropped;
      behaviour_->RecycleUnit(std::move(unit));
      continue;
    }
    queuedBytes_ += unit.size();
    if (byteStream_) {
      queuedStream_.insert(queuedStream_.end(), unit.begin(), unit.end());
      behaviour_->RecycleUnit(std::move(unit));
    } else {
      queue_.push_back(std::move(unit));
    }
  }
  produced->clear();
}

void Stream::TakeQueued(Taken* taken) {
  taken->units.swap(queue_);
  taken->bytes.clear();
  taken->bytes.swap(queuedStream_);
  taken->at = 0;
}

std::pair<const uint8_t*, size_t> Stream::NextRead(Taken* taken, Bytes* unit,
                                                   std::vector<Bytes>* spent) {
  ++reads_;
  if (!byteStream_) {
    spent->push_back(std::move(*unit));
    *unit = std::move(taken->units.front());
    taken->units.pop_front();
    return {unit->data(), unit->size()};
  }
  size_t size = std::min(kMaxReadBytes, taken->bytes.size() - taken->at);
  if (reads_ % kSplitEvery == 0 && size > kSplitAt) size = kSplitAt;
  const uint8_t* read = taken->bytes.data() + taken->at;
  taken->at += size;
  return {read, size};
}

std::chrono::microseconds ReaderPacing::After(int32_t callbackResult) {
  if (callbackResult != XELB_READ_READER_BEHIND) {
    hold_ = std::chrono::microseconds(0);
  } else {
    hold_ = hold_.count() == 0 ? kFirstHold : std::min(hold_ * 2, kMaxReaderHold);
  }
  return hold_;
}

void Stream::Run() {
  using Clock = std::chrono::steady_clock;
  GMutexLock lock(mutex_);
  const std::chrono::nanoseconds period = behaviour_->TickPeriod();
  const bool ticking = period.count() > 0;
  Clock::time_point nextTick = Clock::now() + period;
  std::deque<Bytes> produced;
  ReaderPacing pacing;
  Taken taken;
  Bytes unit;                // a unit stream's read being delivered
  std::vector<Bytes> spent;  // delivered units, given back at the next lock
  size_t delivered = 0;      // bytes of the last read, still in queuedBytes_

  while (!stopping_) {
    if (ticking) {
      const Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        report_.longestLateness = std::max(report_.longestLateness,
                                           std::chrono::nanoseconds(now - nextTick));
      }
      if (now - nextTick > kMaxCatchUp) {
        const auto skipped = (now - kMaxCatchUp - nextTick) / period + 1;
        report_.ticksSkipped += static_cast<uint64_t>(skipped);
        nextTick += skipped * period;
      }
      while (now >= nextTick) {
        behaviour_->OnTick(&produced);
        Enqueue(&produced, true);
        nextTick += period;
      }
    }
    Clock::time_point due;
    bool scheduled = behaviour_->NextDue(&due);
    if (scheduled && queuedBytes_ < kMaxQueuedScheduled) {
      const Clock::time_point now = Clock::now();
      while (scheduled && due <= now && queuedBytes_ < kMaxQueuedScheduled) {
        behaviour_->TakeDue(&produced);
        Enqueue(&produced, false);
        scheduled = behaviour_->NextDue(&due);
      }
    }
    // The read just delivered no longer waits, and its storage serves the
    // device's next output.
    queuedBytes_ -= delivered;
    delivered = 0;
    if (writersWaiting_ > 0 && queuedBytes_ < writeBound_) room_.notify_all();
    for (Bytes& done : spent) behaviour_->RecycleUnit(std::move(done));
    spent.clear();
    if (taken.Empty()) {
      if (queue_.empty() && queuedStream_.empty()) {
        waiting_ = true;
        if (scheduled) {
          wake_.wait_until(lock.Native(), ticking ? std::min(due, nextTick) : due);
        } else if (ticking) {
          wake_.wait_until(lock.Native(), nextTick);
        } else {
          wake_.wait(lock.Native());
        }
        waiting_ = false;
        continue;
      }
      TakeQueued(&taken);
    }
    lock.Unlock();
    const std::pair<const uint8_t*, size_t> read = NextRead(&taken, &unit, &spent);
    delivered = read.second;
    const int32_t result = callback_(read.second == 0 ? kNoBytes : read.first,
                                     static_cast<uint32_t>(read.second), context_);
    lock.Lock();
    if (behaviour_->PacedByReader()) {
      const std::chrono::microseconds hold = pacing.After(result);
      if (hold.count() > 0) {
        // Only a stop ends the hold early: writes queue their answers meanwhile.
        const auto until = std::chrono::steady_clock::now() + hold;
        while (!stopping_ && wake_.wait_until(lock.Native(), until) != std::cv_status::timeout) {
        }
      }
    }
  }
}

}  // namespace xelbsim
