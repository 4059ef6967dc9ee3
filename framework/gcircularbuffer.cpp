// Byte rings and the priority-raising lock that guards a ring shared by two
// threads. Both rings keep one cell free: storage of N bytes holds N - 1, the
// ring is empty when readIndex == writeIndex, and the count is
// (writeIndex - readIndex) modulo N.
#include "framework/gcircularbuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes held by a ring of the given size; the indexes lie in [0, size).
int32_t RingCount(int32_t readIndex, int32_t writeIndex, int32_t size) {
  const int32_t held = writeIndex - readIndex;
  return held < 0 ? held + size : held;
}

// The index after i, wrapping to 0 at size.
int32_t RingNext(int32_t i, int32_t size) {
  ++i;
  return i == size ? 0 : i;
}

// Lock time-out of every GCircularBuffer operation, in milliseconds.
const int32_t kBufferLockTimeoutMs = 2000;

}  // namespace

// ---- ByteQueue ---------------------------------------------------------------

void ByteQueue_Init(ByteQueue* queue, uint8_t* storage, int32_t size) {
  queue->storage = storage;
  queue->size = size;
  queue->readIndex = 0;
  queue->writeIndex = 0;
}

void ByteQueue_Clear(ByteQueue* queue) {
  queue->readIndex = 0;
  queue->writeIndex = 0;
}

void ByteQueue_Put(ByteQueue* queue, const uint8_t* bytes, int32_t count) {
  // A negative count would turn into a huge copy length: it appends nothing.
  if (count <= 0) return;
  const int32_t size = queue->size;
  const int32_t capacity = size - 1;
  const bool fills = ByteQueue_Count(queue) > capacity - count;
  // Of more than the capacity only the newest survive. The ones before them
  // would only be written and pushed out again, so they are passed over, and
  // their cells with them: the indexes end where a byte-by-byte put leaves
  // them.
  int32_t at = queue->writeIndex;
  int32_t kept = count;
  if (count > capacity) {
    kept = capacity;
    at += (count - kept) % size;
    if (at >= size) at -= size;
  }
  const uint8_t* newest = bytes + (count - kept);
  const int32_t toEnd = size - at;
  if (kept < toEnd) {
    memcpy(queue->storage + at, newest, static_cast<size_t>(kept));
    at += kept;
  } else {
    memcpy(queue->storage + at, newest, static_cast<size_t>(toEnd));
    memcpy(queue->storage, newest + toEnd, static_cast<size_t>(kept - toEnd));
    at = kept - toEnd;
  }
  queue->writeIndex = at;
  // Full: the oldest held sits in the cell after the free one.
  if (fills) queue->readIndex = at + 1 == size ? 0 : at + 1;
}

void ByteQueue_PutByte(ByteQueue* queue, uint8_t byte) {
  queue->storage[queue->writeIndex] = byte;
  queue->writeIndex = RingNext(queue->writeIndex, queue->size);
  if (queue->writeIndex == queue->readIndex) {
    queue->readIndex = RingNext(queue->readIndex, queue->size);
  }
}

int32_t ByteQueue_GetByte(ByteQueue* queue, uint8_t* out) {
  if (queue->readIndex == queue->writeIndex) return 0;
  *out = queue->storage[queue->readIndex];
  queue->readIndex = RingNext(queue->readIndex, queue->size);
  return 1;
}

int32_t ByteQueue_Peek(const ByteQueue* queue, uint8_t* destination, int32_t offset,
                       int32_t count) {
  // A negative offset would index before the oldest byte: nothing is copied.
  if (offset < 0 || count <= 0) return 0;
  const int32_t left = ByteQueue_Count(queue) - offset;
  if (left <= 0) return 0;
  const int32_t copied = std::min(count, left);
  // offset < held < size, so the sum stays below 2 * size.
  int32_t position = queue->readIndex + offset;
  if (position >= queue->size) position -= queue->size;
  const int32_t first = std::min(copied, queue->size - position);
  memcpy(destination, queue->storage + position, static_cast<size_t>(first));
  memcpy(destination + first, queue->storage, static_cast<size_t>(copied - first));
  return copied;
}

int32_t ByteQueue_Count(const ByteQueue* queue) {
  return RingCount(queue->readIndex, queue->writeIndex, queue->size);
}

int32_t ByteQueue_PeekSpan(const ByteQueue* queue, int32_t offset, const uint8_t** span) {
  const int32_t held = ByteQueue_Count(queue);
  if (offset < 0 || offset >= held) return 0;
  int32_t position = queue->readIndex + offset;
  if (position >= queue->size) position -= queue->size;
  *span = queue->storage + position;
  return std::min(held - offset, queue->size - position);
}

int32_t ByteQueue_Skip(ByteQueue* queue, int32_t count) {
  const int32_t removed = std::clamp(count, 0, ByteQueue_Count(queue));
  int32_t position = queue->readIndex + removed;
  if (position >= queue->size) position -= queue->size;
  queue->readIndex = position;
  return removed;
}

int32_t ByteQueue_Capacity(const ByteQueue* queue) { return queue->size - 1; }

// ---- GPriorityMutex ----------------------------------------------------------

GPriorityMutex::GPriorityMutex(int32_t priorityLevel, const std::string& name)
    : priorityLevel(priorityLevel), mutex(MutexCreate(name)) {}

GPriorityMutex::~GPriorityMutex() {
  if (mutex != nullptr) MutexClose(mutex);
}

bool GPriorityMutex::Lock(int32_t timeoutMs, int32_t* oldPriority) {
  if (mutex == nullptr) return false;
  const int32_t old = GetCurrentThreadLevel();
  if (oldPriority != nullptr) *oldPriority = old;
  // Raised before the wait, so a waiter already runs at the holder's level.
  if (old < priorityLevel) SetCurrentThreadLevel(priorityLevel);
  const bool taken = MutexLock(mutex, timeoutMs);
  if (!taken && old < priorityLevel) SetCurrentThreadLevel(old);
  return taken;
}

bool GPriorityMutex::Unlock(int32_t oldPriority) {
  if (mutex == nullptr) return false;
  const bool released = MutexUnlock(mutex);
  if (GetCurrentThreadLevel() != oldPriority) SetCurrentThreadLevel(oldPriority);
  return released;
}

// ---- GCircularBuffer ---------------------------------------------------------

namespace {

// Holds a buffer's GPriorityMutex (if any) for one operation and gives it back
// with the caller's old level on every path.
class BufferLock {
 public:
  explicit BufferLock(GPriorityMutex* mutex) : mutex_(mutex) {
    taken_ = mutex_ == nullptr || mutex_->Lock(kBufferLockTimeoutMs, &oldPriority_);
  }
  ~BufferLock() {
    if (mutex_ != nullptr && taken_) mutex_->Unlock(oldPriority_);
  }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

  // True when the operation may touch the indexes.
  bool Taken() const { return taken_; }

 private:
  GPriorityMutex* mutex_;
  int32_t oldPriority_ = 0;
  bool taken_ = false;
};

}  // namespace

GCircularBuffer::GCircularBuffer(int32_t capacity)
    : storage(new uint8_t[static_cast<size_t>(std::max(capacity, 0)) + 1]),
      size(std::max(capacity, 0) + 1) {}

GCircularBuffer::~GCircularBuffer() { delete[] storage; }

void GCircularBuffer::SetMutex(GPriorityMutex* newMutex) { mutex = newMutex; }

bool GCircularBuffer::Write(const uint8_t* bytes, int32_t count) {
  BufferLock lock(mutex);
  if (!lock.Taken()) return false;
  const int32_t held = RingCount(readIndex, writeIndex, size);
  if (count < 0) count = 0;
  if (count > size - 1) {
    // Only the newest capacity bytes can survive.
    bytes += count - (size - 1);
    count = size - 1;
  }
  const bool full = held >= size - 1 - count;
  CopyIn(bytes, count);
  // Exactly capacity bytes held now, the oldest overwritten.
  if (full) readIndex = RingNext(writeIndex, size);
  return true;
}

int32_t GCircularBuffer::WriteWhole(const uint8_t* bytes, int32_t count, int32_t keepFree) {
  BufferLock lock(mutex);
  if (!lock.Taken()) return kLockFailed;
  return WriteWholeLocked(bytes, count, keepFree);
}

int32_t GCircularBuffer::WriteWholeEach(const uint8_t* bytes, WholeWrite* writes, int32_t count) {
  BufferLock lock(mutex);
  if (!lock.Taken()) return kLockFailed;
  int32_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    WholeWrite& write = writes[i];
    write.result = WriteWholeLocked(bytes, write.count, write.keepFree);
    if (write.result == kWritten) ++written;
    if (write.count > 0) bytes += write.count;
  }
  return written;
}

int32_t GCircularBuffer::WriteWholeLocked(const uint8_t* bytes, int32_t count, int32_t keepFree) {
  if (count < 0) count = 0;
  if (keepFree < 0) keepFree = 0;
  const int32_t held = RingCount(readIndex, writeIndex, size);
  // 64-bit: count + keepFree never wraps, whatever the caller passes.
  if (static_cast<int64_t>(count) + keepFree > size - 1 - held) return kNoRoom;
  CopyIn(bytes, count);
  return kWritten;
}

void GCircularBuffer::CopyIn(const uint8_t* bytes, int32_t count) {
  const int32_t first = std::min(size - writeIndex, count);
  if (first > 0) {
    memcpy(storage + writeIndex, bytes, static_cast<size_t>(first));
    writeIndex += first;
    if (writeIndex >= size) writeIndex -= size;
  }
  const int32_t second = count - first;
  if (second > 0) {
    memcpy(storage + writeIndex, bytes + first, static_cast<size_t>(second));
    writeIndex += second;
    if (writeIndex >= size) writeIndex -= size;
  }
}

int32_t GCircularBuffer::Read(uint8_t* destination, int32_t maximum) {
  BufferLock lock(mutex);
  if (!lock.Taken()) return 0;
  const int32_t held = RingCount(readIndex, writeIndex, size);
  const int32_t n = maximum < 0 ? 0 : maximum;
  const int32_t first = std::min({n, held, size - readIndex});
  int32_t second = 0;
  if (first > 0) {
    memcpy(destination, storage + readIndex, static_cast<size_t>(first));
    readIndex += first;
    if (readIndex >= size) readIndex -= size;
    if (n - first > 0) {
      second = std::min(n - first, held - first);
      if (second > 0) {
        memcpy(destination + first, storage + readIndex, static_cast<size_t>(second));
        readIndex += second;
        if (readIndex >= size) readIndex -= size;
      }
    }
  }
  return first + second;
}

int32_t GCircularBuffer::NumBytesAvailable() {
  BufferLock lock(mutex);
  if (!lock.Taken()) return 0;
  return RingCount(readIndex, writeIndex, size);
}

bool GCircularBuffer::Clear() {
  BufferLock lock(mutex);
  if (!lock.Taken()) return false;
  readIndex = 0;
  writeIndex = 0;
  return true;
}
