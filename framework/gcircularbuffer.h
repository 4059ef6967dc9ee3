// Byte rings and the lock that guards a ring shared by two threads.
//
// ByteQueue: a ring over caller storage; never allocates, blocks or fails;
//   when full, new bytes push the oldest out. Storage of N bytes holds N - 1.
//   Used by one thread at a time.
// GCircularBuffer: a heap ring of a given capacity with an optional
//   GPriorityMutex; every index operation takes it with a 2000 ms time-out.
// GPriorityMutex: an OS mutex that raises its holder to at least its level.
#pragma once

#include <cstdint>
#include <string>

#include "framework/gthread.h"

struct ByteQueue {
  uint8_t* storage;    // caller's storage; not owned
  int32_t readIndex;   // oldest byte held
  int32_t writeIndex;  // where the next byte goes
  int32_t size;        // length of storage
};

void ByteQueue_Init(ByteQueue* queue, uint8_t* storage, int32_t size);
void ByteQueue_Clear(ByteQueue* queue);
// Appends count (>= 0) bytes, dropping the oldest as needed; at most two
// block copies.
void ByteQueue_Put(ByteQueue* queue, const uint8_t* bytes, int32_t count);
void ByteQueue_PutByte(ByteQueue* queue, uint8_t byte);
// 1 and the oldest byte in *out; 0 (out untouched) when empty.
int32_t ByteQueue_GetByte(ByteQueue* queue, uint8_t* out);
// Copies up to count bytes from the offset-th oldest on; returns bytes copied.
int32_t ByteQueue_Peek(const ByteQueue* queue, uint8_t* destination, int32_t offset, int32_t count);
int32_t ByteQueue_Count(const ByteQueue* queue);
// The held bytes from the offset-th oldest on that lie in one piece of the
// storage (the rest, if any, follow at offset + the result): *span points at
// the first of them. Returns their count; 0, span untouched, when offset is
// negative or not below the count. The span stays valid until the queue is
// next changed.
int32_t ByteQueue_PeekSpan(const ByteQueue* queue, int32_t offset, const uint8_t** span);
// Removes up to count of the oldest bytes unread; returns the number removed
// (0 for a negative count).
int32_t ByteQueue_Skip(ByteQueue* queue, int32_t count);
int32_t ByteQueue_Capacity(const ByteQueue* queue);

class GPriorityMutex {
 public:
  // level on the 0..4 scale; an empty name makes an unnamed mutex.
  GPriorityMutex(int32_t priorityLevel, const std::string& name);
  virtual ~GPriorityMutex();
  GPriorityMutex(const GPriorityMutex&) = delete;
  GPriorityMutex& operator=(const GPriorityMutex&) = delete;

  // Raises the caller to the level (if below), then waits up to timeoutMs.
  // oldPriority receives the caller's level before the call. On failure the
  // caller's level is restored.
  bool Lock(int32_t timeoutMs, int32_t* oldPriority);
  // Releases and puts the caller back at oldPriority.
  bool Unlock(int32_t oldPriority);
  bool HasMutex() const { return mutex != nullptr; }

 private:
  int32_t priorityLevel;
  GMutexHandle mutex;
};

class GCircularBuffer {
 public:
  explicit GCircularBuffer(int32_t capacity);
  virtual ~GCircularBuffer();  // frees the storage; leaves the mutex alone
  GCircularBuffer(const GCircularBuffer&) = delete;
  GCircularBuffer& operator=(const GCircularBuffer&) = delete;

  // Attaches the lock used by every later operation; not owned.
  void SetMutex(GPriorityMutex* mutex);
  // Appends (a negative count counts as 0); overflow overwrites the oldest.
  // False only when the lock was not taken within 2000 ms.
  bool Write(const uint8_t* bytes, int32_t count);
  // Appends all count bytes when they fit beside what is held and still
  // leave keepFree bytes of room; otherwise writes nothing (nothing is ever
  // overwritten). kWritten, kNoRoom, or kLockFailed when the lock was not
  // taken within 2000 ms.
  int32_t WriteWhole(const uint8_t* bytes, int32_t count, int32_t keepFree = 0);
  static constexpr int32_t kWritten = 1;
  static constexpr int32_t kNoRoom = 0;
  static constexpr int32_t kLockFailed = -1;
  // One of the writes WriteWholeEach makes.
  struct WholeWrite {
    int32_t count = 0;     // bytes, taken in turn from the bytes passed
    int32_t keepFree = 0;  // as WriteWhole's
    int32_t result = kNoRoom;  // out: kWritten or kNoRoom
  };
  // WriteWhole for each of writes[0..count) in order, their bytes back to
  // back in bytes, under one hold of the lock (a batch of packets costs one
  // lock, not one each). Returns how many were written, or kLockFailed
  // (nothing written, results untouched).
  int32_t WriteWholeEach(const uint8_t* bytes, WholeWrite* writes, int32_t count);
  // Removes up to maximum of the oldest bytes; returns bytes copied.
  int32_t Read(uint8_t* destination, int32_t maximum);
  int32_t NumBytesAvailable();
  bool Clear();

 private:
  // Copies count (<= size - 1) bytes in at writeIndex, in at most two block
  // copies. Lock held.
  void CopyIn(const uint8_t* bytes, int32_t count);
  // WriteWhole's work. Lock held.
  int32_t WriteWholeLocked(const uint8_t* bytes, int32_t count, int32_t keepFree);

  GPriorityMutex* mutex = nullptr;
  uint8_t* storage = nullptr;
  int32_t readIndex = 0;
  int32_t writeIndex = 0;
  int32_t size = 0;  // capacity + 1
};
