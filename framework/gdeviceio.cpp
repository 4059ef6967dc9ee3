// GDeviceIO: device lock, open/close, and the buffered write path with its
// drain thread.
#include "framework/gdeviceio.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "framework/gstringutils.h"
#include "framework/gutils.h"

namespace {

const char kModule[] = "gdeviceio";

}  // namespace

GDeviceIO::GDeviceIO(const GPortRef* portRefIn) {
  Assert(portRefIn != nullptr, kModule, __LINE__);
  if (portRefIn != nullptr) {
    portRef = *portRefIn;
  }
  osData = nullptr;
  isOpen.store(false);
  isReady.store(false);

  // One lock per port location on the whole machine; backslashes are not
  // allowed in the system object's name.
  deviceLockName = ReplaceAll("DeviceMutex" + portRef.GetLocation(), "\\", "");
  deviceMutex = MutexCreate(deviceLockName);
  ownsDevice = LockDevice(kDeviceLockTimeoutMs);

  bufferedWrite.store(false);
  writeBufferCapacity = kWriteBufferCapacity;
  writeBuffer = nullptr;
  writeBufferMutex = nullptr;
  drainThread = nullptr;
  readCallback = nullptr;
  readContext = nullptr;
  priorityLevel = 1;
}

GDeviceIO::~GDeviceIO() {
  if (isOpen.load()) {
    Close();  // a base destructor reaches only this class's OSClose
  }
  if (deviceMutex != nullptr) {
    if (ownsDevice && !UnlockDevice()) {
      Assert(false, kModule, __LINE__);
    }
    MutexClose(deviceMutex);
    deviceMutex = nullptr;
  }
}

bool GDeviceIO::LockDevice(int32_t timeoutMs) {
  if (deviceMutex == nullptr) {
    return false;
  }
  return MutexLock(deviceMutex, timeoutMs);
}

int32_t GDeviceIO::DeviceLockHolder() const {
  return ownsDevice || deviceMutex == nullptr ? 0 : MutexHolderProcess(deviceMutex);
}

bool GDeviceIO::UnlockDevice() {
  if (deviceMutex == nullptr) {
    return false;
  }
  return MutexUnlock(deviceMutex);
}

bool GDeviceIO::EnterPublic(int32_t line) {
  const bool locked = LockDevice(kDeviceLockTimeoutMs);
  if (locked && ownsDevice) {
    return true;
  }
  // A device that never owned its port can still get the lock once the
  // owner is gone; it must not keep it, or the port stays blocked for every
  // other device on the machine.
  if (locked) {
    UnlockDevice();
  }
  Assert(false, kModule, line);
  return false;
}

void GDeviceIO::LeavePublic(int32_t line) {
  if (!UnlockDevice()) {
    Assert(false, kModule, line);
  }
}

int32_t GDeviceIO::Open(const GPortRef* portRefIn) {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  result = OSOpen(portRefIn);
  if (result != 0) {
    LeavePublic(__LINE__);
    return result;  // nothing created, isOpen unchanged, no Close
  }
  if (bufferedWrite.load() && writeBuffer == nullptr) {
    GPriorityMutex* mutex = new GPriorityMutex(kBufferLockLevel, "");
    writeBufferMutex = mutex;
    if (!mutex->HasMutex()) {
      result = -1;
    } else {
      GCircularBuffer* buffer = new GCircularBuffer(writeBufferCapacity);
      buffer->SetMutex(mutex);
      GThread* thread = new GThread(&GDeviceIO::DrainWriteBuffer, nullptr, nullptr, this, false);
      drainStopping.store(false);
      {
        GMutexLock guard(writeBufferGuard);
        writeBuffer = buffer;
        drainThread = thread;
      }
      if (!thread->Start(kBufferLockLevel)) {
        result = -1;
      }
    }
  }
  if (result == 0) {
    isOpen.store(true);
    WakeDrain();  // the ready state follows the open state at once
  } else {
    Close();  // undoes the device-level open and frees what was made above
  }
  LeavePublic(__LINE__);
  return result;
}

void GDeviceIO::DestroyWriteBuffer() {
  // The drain thread reads the buffer: it goes first, and its destructor
  // waits until it has stopped. A send it waits in gives up first.
  GThread* thread = nullptr;
  {
    GMutexLock guard(writeBufferGuard);
    thread = drainThread;
    drainThread = nullptr;
  }
  // Stopping before the cancel: a pass that read the generation before the
  // cancel also finds stopping set, and one that read it after never waits.
  drainStopping.store(true);
  OSCancelWrite();
  delete thread;
  GCircularBuffer* buffer = nullptr;
  {
    // Senders on other threads see either the buffer or nothing, never a
    // buffer being freed.
    GMutexLock guard(writeBufferGuard);
    buffer = writeBuffer;
    writeBuffer = nullptr;
  }
  delete buffer;
  delete writeBufferMutex;
  writeBufferMutex = nullptr;
}

int32_t GDeviceIO::Close() {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  DestroyWriteBuffer();
  result = OSClose();
  if (result == 0) {
    isOpen.store(false);
  }
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::Control() {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  result = OSControl();
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::ControlArgs(int32_t arg1, int32_t arg2, int32_t arg3) {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  result = OSControlArgs(arg1, arg2, arg3);
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::WriteString(const char* text) {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  int32_t count = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
  result = Write(reinterpret_cast<const uint8_t*>(text != nullptr ? text : ""), &count);
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::Write(const uint8_t* bytes, int32_t* count) {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  if (bufferedWrite.load() && writeBuffer != nullptr) {
    const int32_t n = count != nullptr ? *count : 0;
    result = writeBuffer->Write(bytes, n) ? 0 : -1;
  } else {
    result = OSWrite(bytes, count);
  }
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::ClearIO() {
  int32_t result = 0;
  if (!EnterPublic(__LINE__)) {
    return result;
  }
  if (writeBuffer != nullptr) {
    // Waits for a drain pass in progress (a send it would wait in gives up):
    // once ClearIO returns, no byte that was queued before it is sent.
    clearPending.store(true);
    OSCancelWrite();
    {
      GMutexLock drain(drainGuard);
      writeBuffer->Clear();
      clearPending.store(false);
    }
    // A pass that stood aside may have taken a wake meant for bytes queued
    // since the clear.
    WakeDrain();
  }
  result = OSClearIO();
  LeavePublic(__LINE__);
  return result;
}

int32_t GDeviceIO::QueueWrite(const uint8_t* bytes, int32_t* count) {
  if (bufferedWrite.load()) {
    GMutexLock guard(writeBufferGuard);
    if (writeBuffer == nullptr) {
      return -1;  // not open
    }
    const int32_t n = count != nullptr ? *count : 0;
    if (!writeBuffer->Write(bytes, n)) {
      return -1;
    }
    if (drainThread != nullptr) {
      drainThread->Wake();
    }
    return 0;
  }
  {
    GMutexLock guard(writeBufferGuard);
    if (writeBuffer != nullptr) {
      return -1;
    }
  }
  return Write(bytes, count);
}

int32_t GDeviceIO::QueueWriteWhole(const uint8_t* bytes, int32_t count, int32_t keepFree,
                                   bool send) {
  GMutexLock guard(writeBufferGuard);
  if (!bufferedWrite.load() || writeBuffer == nullptr) {
    return -1;  // not open, or not a buffered device
  }
  const int32_t result = writeBuffer->WriteWhole(bytes, count, keepFree);
  if (result == GCircularBuffer::kNoRoom) {
    return kQueueFull;
  }
  if (result != GCircularBuffer::kWritten) {
    return -1;
  }
  if (send && !SendQueuedNow() && drainThread != nullptr) {
    drainThread->Wake();
  }
  return 0;
}

int32_t GDeviceIO::QueueWriteWholeEach(const uint8_t* bytes, GCircularBuffer::WholeWrite* writes,
                                       int32_t count, bool send) {
  GMutexLock guard(writeBufferGuard);
  if (!bufferedWrite.load() || writeBuffer == nullptr) {
    return -1;  // not open, or not a buffered device
  }
  const int32_t written = writeBuffer->WriteWholeEach(bytes, writes, count);
  if (written < 0) {
    return -1;
  }
  if (send && !SendQueuedNow() && drainThread != nullptr) {
    drainThread->Wake();
  }
  return written;
}

void GDeviceIO::SendQueued() {
  GMutexLock guard(writeBufferGuard);
  if (writeBuffer != nullptr && !SendQueuedNow() && drainThread != nullptr) {
    drainThread->Wake();
  }
}

bool GDeviceIO::SendQueuedNow() {
  // No other sender can queue while writeBufferGuard is held, and no drain
  // pass or clear can start while drainGuard is: what is taken out here and
  // not sent goes back into an empty buffer, so it stays first and whole.
  GMutexTryLock drain(drainGuard);
  if (!drain.Held() || clearPending.load() || drainStopping.load() || !isReady.load()) {
    return false;
  }
  const int32_t available = writeBuffer->NumBytesAvailable();
  if (available <= 0) {
    return true;
  }
  if (available > kSendNowLimit) {
    return false;
  }
  const int32_t taken = writeBuffer->Read(sendNowChunk, available);
  int32_t sent = taken;
  if (taken <= 0 || OSWriteNow(sendNowChunk, &sent) == 0) {
    return true;
  }
  sent = std::max(0, std::min(sent, taken));
  writeBuffer->Write(sendNowChunk + sent, taken - sent);
  return false;
}

int32_t GDeviceIO::QueuedWriteBytes() {
  GMutexLock guard(writeBufferGuard);
  return writeBuffer != nullptr ? writeBuffer->NumBytesAvailable() : 0;
}

bool GDeviceIO::OutputSent() {
  if (QueuedWriteBytes() != 0) {
    return false;
  }
  {
    // A sender holds drainGuard from taking bytes out until its send
    // returned. Only tried: the order is writeBufferGuard before drainGuard.
    GMutexTryLock drain(drainGuard);
    if (!drain.Held()) {
      return false;
    }
  }
  return QueuedWriteBytes() == 0;
}

void GDeviceIO::WakeDrain() {
  GMutexLock guard(writeBufferGuard);
  if (drainThread != nullptr) {
    drainThread->Wake();
  }
}

int32_t GDeviceIO::DrainWriteBuffer(void* deviceArgument) {
  GDeviceIO* device = static_cast<GDeviceIO*>(deviceArgument);
  // The buffer outlives this thread: Close stops the thread before it frees
  // the buffer.
  // Between passes the thread sleeps until bytes are queued or the device
  // opens or closes (each wakes it); while bytes remain it goes on at once.
  if (device == nullptr || device->writeBuffer == nullptr) {
    return kGThreadWaitForWake;
  }
  device->UpdateReadyState();
  if (!device->isReady.load()) {
    return kGThreadWaitForWake;
  }
  GMutexLock drain(device->drainGuard);
  // The generation is read before the flags: ClearIO and the buffer's
  // destruction set their flag before they move the generation on, so a
  // clear or close that this pass does not see here still stops its send.
  const uint32_t generation = device->OSCancelGeneration();
  if (device->clearPending.load() || device->drainStopping.load()) {
    return kGThreadWaitForWake;  // ClearIO empties the buffer and wakes us after
  }
  const int32_t available = device->writeBuffer->NumBytesAvailable();
  if (available <= 0) {
    return kGThreadWaitForWake;
  }
  uint8_t chunk[kDrainChunk];
  int32_t n = std::min(available, kDrainChunk);
  n = device->writeBuffer->Read(chunk, n);
  if (n > 0) {
    // Bytes read are gone whether or not they were sent.
    device->OSWriteRaw(chunk, &n, generation);
  }
  return available > n ? kGThreadAgain : kGThreadWaitForWake;
}

bool GDeviceIO::OSInitialize() { return true; }
void GDeviceIO::OSUninitialize() {}
int32_t GDeviceIO::OSOpen(const GPortRef* /*portRef*/) { return 0; }
int32_t GDeviceIO::OSClose() { return 0; }
int32_t GDeviceIO::OSControl() { return 0; }
int32_t GDeviceIO::OSControlArgs(int32_t /*arg1*/, int32_t /*arg2*/, int32_t /*arg3*/) {
  return 0;
}
int32_t GDeviceIO::OSWrite(const uint8_t* /*bytes*/, int32_t* /*count*/) { return 0; }
int32_t GDeviceIO::OSClearIO() { return -1; }
void GDeviceIO::OSCancelWrite() {}
uint32_t GDeviceIO::OSCancelGeneration() { return 0; }

int32_t GDeviceIO::UpdateReadyState() {
  isReady.store(isOpen.load());
  return 0;
}

int32_t GDeviceIO::SetReadCallback(GDeviceReadCallback callback, void* context) {
  readCallback = callback;
  readContext = context;
  return 0;
}

int32_t GDeviceIO::SetPriorityLevel(int32_t level) {
  priorityLevel = level;
  return level;
}

bool GDeviceIO::CheckDevice() { return true; }

int32_t GDeviceIO::OSWriteRaw(const uint8_t* /*bytes*/, int32_t* /*count*/,
                              uint32_t /*cancelGeneration*/) {
  return -1;
}

int32_t GDeviceIO::OSWriteNow(const uint8_t* /*bytes*/, int32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  return -1;
}
