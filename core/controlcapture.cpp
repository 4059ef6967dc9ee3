/*
 * Carries captured frames from the capture's writer to a reader on the control socket through a
 * bounded byte buffer in memory. The sink hands each frame to the shared channel, which appends it
 * with a small header and wakes the reader's side; TakeAll then empties the buffer in one go. One
 * mutex guards the buffer, the counters and the closed flag. After Close, further frames are
 * refused, and the sink passes that on as a failed write.
 */
#include "core/controlcapture.h"

#include <utility>

#include "core/controlsocket.h"

namespace {

// Shifting makes the byte order independent of the machine: 0x0102 in 4 bytes becomes 02 01 00 00.
void putLittleEndian(std::string* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(value >> (8 * i))));
  }
}

class ControlCaptureSink : public CaptureSink {
 public:
  ControlCaptureSink(std::shared_ptr<ControlCaptureChannel> channel, std::string name)
      : channel_(std::move(channel)), name_(std::move(name)) {}

  bool Write(int64_t seconds, int32_t microseconds, const uint8_t* frame,
             size_t length) override {
    return channel_->Offer(seconds, microseconds, frame, length);
  }
  void Flush() override {}
  bool Full() const override { return false; }
  bool Rotate() override { return true; }
  std::string Name() const override { return name_; }
  // Write fails only once the channel is closed, so one fixed text is enough.
  std::string Error() const override { return "its reader left"; }

 private:
  std::shared_ptr<ControlCaptureChannel> channel_;
  std::string name_;
};

}  // namespace

ControlCaptureChannel::ControlCaptureChannel(size_t maxBytes, Wake wake, void* context)
    : maxBytes_(maxBytes), wake_(wake), context_(context) {}

bool ControlCaptureChannel::Offer(int64_t seconds, int32_t microseconds, const uint8_t* frame,
                                  size_t length) {
  if (length > kControlFrameMax) {
    length = kControlFrameMax;  // never: a raw IPv4 frame is at most this long
  }
  GMutexLock lock(guard_);
  if (closed_) {
    return false;
  }
  // Counts dropped frames too, but not those refused after Close.
  ++offered_;
  // The frame goes in whole or not at all, so the reader never meets a partial record. A drop
  // still returns true, because false would end the writing as if the reader had left.
  if (waiting_.size() + kControlFrameHeader + length > maxBytes_) {
    ++dropped_;
    return true;
  }
  // One wake covers everything queued until the next TakeAll, which leaves the buffer empty and so
  // arms the wake again.
  const bool wasEmpty = waiting_.empty();
  putLittleEndian(&waiting_, length, 4);
  putLittleEndian(&waiting_, static_cast<uint32_t>(microseconds), 4);
  putLittleEndian(&waiting_, static_cast<uint64_t>(seconds), 8);
  waiting_.append(reinterpret_cast<const char*>(frame), length);
  // Under the guard: once Close has returned, no wake is in progress, so
  // the server may close what wake writes to.
  if (wasEmpty && wake_ != nullptr) {
    wake_(context_);
  }
  return true;
}

void ControlCaptureChannel::TakeAll(std::string* out) {
  GMutexLock lock(guard_);
  if (out->empty()) {
    // Swapping hands over the bytes without copying them while the writer waits for the guard.
    out->swap(waiting_);
  } else {
    out->append(waiting_);
    waiting_.clear();
  }
}

void ControlCaptureChannel::Close() {
  GMutexLock lock(guard_);
  closed_ = true;
  waiting_.clear();
}

uint64_t ControlCaptureChannel::Offered() const {
  GMutexLock lock(guard_);
  return offered_;
}

uint64_t ControlCaptureChannel::Dropped() const {
  GMutexLock lock(guard_);
  return dropped_;
}

std::unique_ptr<CaptureSink> controlCaptureSink(std::shared_ptr<ControlCaptureChannel> channel,
                                                const std::string& name) {
  return std::make_unique<ControlCaptureSink>(std::move(channel), name);
}
