// GDeviceIO: the base class of the system's devices.
//
// A device is named by a port reference. A named, system-wide mutex (the
// device lock, "DeviceMutex" + location without backslashes) is taken by the
// constructing thread with a 1 ms time-out and kept for the device's life, so
// only that thread on the whole machine gets anything done with the port:
// every public operation re-takes the lock with 1 ms and, when that fails or
// the constructor did not get it, reports an assertion failure and does
// nothing (result 0).
//
// Output can be buffered: with bufferedWrite set, Open creates a write buffer
// (50000 bytes unless SetWriteBufferCapacity says otherwise; its own level-3
// GPriorityMutex) and a drain thread that moves at most 10000 bytes per pass
// into OSWriteRaw. The drain sleeps until bytes
// are queued and then sends at once, pass after pass while bytes remain.
//
// Lock order: device lock, then the write buffer's lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/gcircularbuffer.h"
#include "framework/gportref.h"
#include "framework/gthread.h"
#include "framework/gthreadsafety.h"

// Receives a block of incoming bytes on the device's own receive thread; the
// result is ignored by the devices of this system.
using GDeviceReadCallback = int32_t (*)(const uint8_t* bytes, int32_t count, void* context);

class GDeviceIO {
 public:
  // REQUIRES: portRef not null (a null one is reported as an assertion
  // failure). Copies the reference and tries to take the device lock.
  explicit GDeviceIO(const GPortRef* portRef);
  // Closes the device if it is open (reaching this class's OSClose), releases
  // and closes the device lock.
  virtual ~GDeviceIO();
  GDeviceIO(const GDeviceIO&) = delete;
  GDeviceIO& operator=(const GDeviceIO&) = delete;

  // ---- Public operations: owning thread only, under the device lock --------
  // OSOpen, then (buffered) the write buffer, its lock and the drain thread.
  // 0 on success; OSOpen's code unchanged when it fails; -1 (after Close)
  // when the buffer resources cannot be made.
  virtual int32_t Open(const GPortRef* portRef);
  // Stops the drain thread, discards unsent bytes, then OSClose; isOpen is
  // cleared only when OSClose returns 0.
  virtual int32_t Close();
  virtual int32_t Control();
  virtual int32_t ControlArgs(int32_t arg1, int32_t arg2, int32_t arg3);
  // Write of the text without its terminator.
  virtual int32_t WriteString(const char* text);
  // Buffered and open: into the write buffer (count unchanged), 0 or -1.
  // Otherwise OSWrite, which may update count.
  virtual int32_t Write(const uint8_t* bytes, int32_t* count);
  // Empties the write buffer if there is one, after any drain pass in
  // progress has handed its bytes over; returns OSClearIO's result.
  virtual int32_t ClearIO();

  // ---- Device-level operations (called with the device lock held) ---------
  virtual bool OSInitialize();
  virtual void OSUninitialize();
  virtual int32_t OSOpen(const GPortRef* portRef);
  virtual int32_t OSClose();
  virtual int32_t OSControl();
  virtual int32_t OSControlArgs(int32_t arg1, int32_t arg2, int32_t arg3);
  virtual int32_t OSWrite(const uint8_t* bytes, int32_t* count);
  virtual int32_t OSClearIO();
  // isReady = isOpen; 0. Called by the drain thread on every pass.
  virtual int32_t UpdateReadyState();
  virtual int32_t SetReadCallback(GDeviceReadCallback callback, void* context);
  virtual int32_t SetPriorityLevel(int32_t level);  // returns level
  virtual bool CheckDevice();
  // Called by the drain thread WITHOUT the device lock; must be safe so.
  // cancelGeneration is what OSCancelGeneration read before the drain looked
  // for a pending clear or close: once the generation has moved past it, the
  // write waits for the peer no more.
  virtual int32_t OSWriteRaw(const uint8_t* bytes, int32_t* count, uint32_t cancelGeneration);
  // Sends what the peer takes at once, without waiting and without the
  // device lock; any thread. count receives the bytes sent (0 when none). 0
  // when all went; -1 otherwise, and always here (nothing is sent).
  virtual int32_t OSWriteNow(const uint8_t* bytes, int32_t* count);
  // Makes an OSWriteRaw that waits for the peer give up instead (the bytes
  // it still holds are dropped), by moving the cancel generation on. Called
  // by ClearIO and Close before they wait for the drain thread; any thread.
  // Does nothing here.
  virtual void OSCancelWrite();
  // The cancel generation now (0 here); any thread.
  virtual uint32_t OSCancelGeneration();

  bool IsOpen() const { return isOpen.load(); }
  bool IsReady() const { return isReady.load(); }
  // Takes effect at the next Open. Owning thread.
  void SetBufferedWrite(bool buffered) { bufferedWrite.store(buffered); }
  // The write buffer's capacity in bytes (kWriteBufferCapacity unless set;
  // values below 1 are ignored). Takes effect at the next Open. Owning thread.
  void SetWriteBufferCapacity(int32_t capacity) {
    if (capacity > 0) writeBufferCapacity = capacity;
  }
  int32_t WriteBufferCapacity() const { return writeBufferCapacity; }

  // Any thread; never takes the device lock. Buffered: 0 when the bytes went
  // into the write buffer (count unchanged), -1 when the device is not open
  // or the buffer's lock was not taken within 2000 ms. Unbuffered: Write.
  int32_t QueueWrite(const uint8_t* bytes, int32_t* count) EXCLUDES(writeBufferGuard);
  // Any thread; never takes the device lock. Buffered devices only: the
  // bytes go into the write buffer all together or not at all, never
  // overwriting what waits there, and only when keepFree bytes of room stay
  // free after them (a reserve that other writes may still use). 0 when
  // queued; kQueueFull when they do not fit (nothing queued); -1 when not
  // open, not buffered, or the buffer's lock was not taken within 2000 ms.
  // Queued bytes then leave as SendQueued says. With send false they only
  // wait: the caller queues more and calls SendQueued once after.
  int32_t QueueWriteWhole(const uint8_t* bytes, int32_t count, int32_t keepFree = 0,
                          bool send = true) EXCLUDES(writeBufferGuard);
  // QueueWriteWhole for each of writes[0..count) in order (their bytes back
  // to back in bytes; each one's result kWritten or kNoRoom), under one hold
  // of the buffer's locks; then, with send, what the buffer holds leaves as
  // SendQueued says. Returns how many were queued, or -1 as QueueWriteWhole
  // (nothing queued, results untouched).
  int32_t QueueWriteWholeEach(const uint8_t* bytes, GCircularBuffer::WholeWrite* writes,
                              int32_t count, bool send) EXCLUDES(writeBufferGuard);
  // Sends what the write buffer holds. When no drain pass is in progress and
  // at most kSendNowLimit bytes wait, the calling thread hands them to
  // OSWriteNow itself, which never waits for the peer; whatever the peer did
  // not take at once stays at the front of the buffer and the drain thread is
  // woken for it. Otherwise the drain thread is woken. Any thread; never takes
  // the device lock.
  void SendQueued() EXCLUDES(writeBufferGuard);
  static constexpr int32_t kSendNowLimit = 4096;  // bytes a caller sends itself, at most
  static constexpr int32_t kQueueFull = -2;
  // Bytes waiting in the write buffer (0 when there is none, or its lock was
  // not taken within 2000 ms). Any thread; never takes the device lock.
  int32_t QueuedWriteBytes() EXCLUDES(writeBufferGuard);
  // True when nothing waits in the write buffer and no send of its bytes is
  // under way (a drain pass or a caller's own send): what was queued has
  // been handed to the system, or given up. Any thread; never waits.
  bool OutputSent() EXCLUDES(writeBufferGuard, drainGuard);

  bool LockDevice(int32_t timeoutMs);  // an abandoned lock counts as taken
  bool UnlockDevice();
  // Whether the constructor took the device lock (the device owns its port).
  bool OwnsDevice() const { return ownsDevice; }
  // The system-wide name of the device lock, "DeviceMutex" + location.
  const std::string& DeviceLockName() const { return deviceLockName; }
  // The process that holds the device lock, when another one does and it
  // can be known; 0 otherwise.
  int32_t DeviceLockHolder() const;
  // Whether the device lock's system object could be opened at all (it is
  // refused when another user planted it or it is a link).
  bool DeviceLockUsable() const { return deviceMutex != nullptr; }

  // One pass of the drain thread (its GThread work function): sends at most
  // kDrainChunk bytes. kGThreadAgain while bytes remain, otherwise
  // kGThreadWaitForWake (QueueWrite, Open and Close wake the thread).
  static int32_t DrainWriteBuffer(void* device);

  static constexpr int32_t kWriteBufferCapacity = 50000;
  static constexpr int32_t kDrainChunk = 10000;    // bytes per drain pass, at most
  static constexpr int32_t kDeviceLockTimeoutMs = 1;
  static constexpr int32_t kBufferLockLevel = 3;   // write buffer lock and drain thread

 protected:
  GDeviceReadCallback readCallback = nullptr;
  void* readContext = nullptr;
  void* osData = nullptr;  // device-level state; the subclass's OSInitialize owns it
  GPortRef portRef;
  int32_t priorityLevel = 1;
  std::atomic<bool> bufferedWrite{false};
  int32_t writeBufferCapacity = kWriteBufferCapacity;
  // Owned. Set and cleared under the device lock and writeBufferGuard both;
  // read under either (the analysis cannot say "either", and the device lock
  // is an OS mutex it does not know, so this one stays unchecked).
  GCircularBuffer* writeBuffer = nullptr;
  GPriorityMutex* writeBufferMutex = nullptr;   // owned; destroyed after writeBuffer
  GThread* drainThread GUARDED_BY(writeBufferGuard) = nullptr;  // owned
  GMutexHandle deviceMutex = nullptr;
  std::string deviceLockName;
  bool ownsDevice = false;
  std::atomic<bool> isOpen{false};
  std::atomic<bool> isReady{false};

 private:
  // Public-operation entry: true with the device lock held; otherwise the
  // assertion has been reported and nothing is held.
  bool EnterPublic(int32_t line);
  void LeavePublic(int32_t line);
  // Frees the drain thread, then the buffer, then its lock.
  void DestroyWriteBuffer() EXCLUDES(writeBufferGuard);
  void WakeDrain() EXCLUDES(writeBufferGuard);
  // SendQueued's work. False when the drain thread must be woken.
  bool SendQueuedNow() REQUIRES(writeBufferGuard) EXCLUDES(drainGuard);

  // Guards the writeBuffer and drainThread pointers between QueueWrite (any
  // thread) and their creation and destruction in Open/Close; held only
  // around a buffer call and a wake.
  GMutex writeBufferGuard;
  // Held by a drain pass from taking bytes out of the buffer until they have
  // been handed to OSWriteRaw, and by ClearIO around emptying the buffer.
  // Order: device lock, drainGuard, the buffer's lock.
  GMutex drainGuard ACQUIRED_AFTER(writeBufferGuard);
  // Set by ClearIO while it waits for drainGuard: a drain pass that starts
  // then sends nothing, so a host that keeps reading cannot keep ClearIO
  // waiting until everything queued has gone out.
  std::atomic<bool> clearPending{false};
  // Set when the write buffer is being destroyed, before its cancel: a drain
  // pass that starts then sends nothing, so the thread's end is never held
  // up by a peer that does not read. Cleared when a new buffer is made.
  std::atomic<bool> drainStopping{false};
  // What SendQueuedNow takes out of the buffer to send; under
  // writeBufferGuard and drainGuard.
  uint8_t sendNowChunk[kSendNowLimit] GUARDED_BY(drainGuard);
};
