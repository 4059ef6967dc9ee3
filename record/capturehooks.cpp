// The capture's hooks: each turns one event of the bridge into a queued
// capture event (captureevent.h), on the thread where it happens, without
// waiting.
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "record/capture.h"
#include "record/captureevent.h"

using capturequeue::Event;
using capturequeue::EventType;
using capturequeue::HostMovedOn;
using capturequeue::Push;
using capturequeue::RecordsBytes;

namespace {

// Turns host link and device stream activity into timestamped events and pushes them to the
// capture queue from the calling thread. The hooks do nothing until the capture is started, and
// those that carry traffic also ask whether bytes are being recorded before copying any. Buffers
// are copied into the event, so callers may reuse them on return. A device write takes two calls:
// captureStreamWriting queues it before its result is known, and captureStreamWriteDone supplies
// that result through a shared object.
void stamp(Event* event) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // Splits one count, so both parts come from the same instant: 12345678 microseconds become 12
  // and 345678.
  event->seconds = micros / 1000000;
  event->microseconds = static_cast<int32_t>(micros % 1000000);
}

}  // namespace

void captureHostAccepted(uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                         uint16_t localPort) {
  if (!captureIsStarted()) {
    return;
  }
  Event event;
  event.type = EventType::kAccepted;
  stamp(&event);
  event.peerAddress = peerAddress;
  event.peerPort = peerPort;
  event.localAddress = localAddress;
  event.localPort = localPort;
  Push(std::move(event));
}

// Reads 16 bytes from each address pointer, so neither may be null. The v6 flag tells the consumer
// to use these arrays; the 32-bit address fields stay 0.
void captureHostAcceptedIPv6(const uint8_t* peerAddress, uint16_t peerPort,
                             const uint8_t* localAddress, uint16_t localPort) {
  if (!captureIsStarted()) {
    return;
  }
  Event event;
  event.type = EventType::kAccepted;
  stamp(&event);
  event.v6 = true;
  std::memcpy(event.peerAddress6, peerAddress, sizeof event.peerAddress6);
  std::memcpy(event.localAddress6, localAddress, sizeof event.localAddress6);
  event.peerPort = peerPort;
  event.localPort = localPort;
  Push(std::move(event));
}

namespace {

void pushHostData(EventType type, const uint8_t* bytes, size_t count) {
  if (!captureIsStarted() || bytes == nullptr || count == 0) {
    return;
  }
  // This test comes before the copy, so an unrecorded link costs no allocation. The count must
  // still be reported, or the sequence numbers of a later recording would start too low.
  if (!RecordsBytes()) {
    HostMovedOn(type, count);  // nobody records: the link only moves on
    return;
  }
  Event event;
  event.type = type;
  stamp(&event);
  event.bytes.assign(bytes, bytes + count);
  Push(std::move(event));
}

Event streamEvent(CaptureStreamEvent what, uint32_t stream, CaptureStreamKind kind,
                  int32_t deviceType, const uint8_t* bytes, size_t count, bool refused) {
  Event event;
  event.type = EventType::kStream;
  stamp(&event);
  event.streamEvent = what;
  event.stream = stream;
  event.kind = kind;
  event.deviceType = deviceType;
  event.refused = refused;
  if (bytes != nullptr && count > 0) {
    event.bytes.assign(bytes, bytes + count);
  }
  return event;
}

// Does not ask RecordsBytes, so opens and closes are pushed even while no sink is attached.
void pushStream(CaptureStreamEvent what, uint32_t stream, CaptureStreamKind kind,
                int32_t deviceType, const uint8_t* bytes, size_t count, bool refused) {
  if (!captureIsStarted()) {
    return;
  }
  Push(streamEvent(what, stream, kind, deviceType, bytes, count, refused));
}

}  // namespace

void captureHostReceived(const uint8_t* bytes, size_t count) {
  pushHostData(EventType::kReceived, bytes, count);
}

void captureHostSent(const uint8_t* bytes, size_t count) {
  pushHostData(EventType::kSent, bytes, count);
}

void captureHostDeparted() {
  if (!captureIsStarted()) {
    return;
  }
  Event event;
  event.type = EventType::kDeparted;
  stamp(&event);
  Push(std::move(event));
}

void captureStreamOpened(uint32_t stream, CaptureStreamKind kind, int32_t deviceType,
                         const char* name, bool refused) {
  // The name travels as the event's bytes without its terminator: "abc" gives 3 bytes, and a null
  // name gives none.
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  pushStream(CaptureStreamEvent::kOpen, stream, kind, deviceType,
             reinterpret_cast<const uint8_t*>(name), length, refused);
}

void captureStreamClosed(uint32_t stream) {
  pushStream(CaptureStreamEvent::kClose, stream, CaptureStreamKind::kUnknown, 0, nullptr, 0,
             false);
}

// Call before the library write. A null result means that nothing was queued, and
// captureStreamWriteDone accepts it, so callers need no test of their own.
std::shared_ptr<CaptureWrite> captureStreamWriting(uint32_t stream, const uint8_t* bytes,
                                                   size_t count) {
  if (!captureIsStarted() || !RecordsBytes()) {
    return nullptr;
  }
  Event event = streamEvent(CaptureStreamEvent::kWrite, stream, CaptureStreamKind::kUnknown, 0,
                            bytes, count, false);
  auto write = std::make_shared<CaptureWrite>();
  // Set before Push, since the writer thread may take the event at once. The caller and the event
  // share ownership, so the object lives until both have let go.
  event.write = write;
  return Push(std::move(event)) ? write : nullptr;
}

// Must follow a queued write on failure too: until then the writer waits, up to
// kCaptureWriteResultWait, and after that takes the write as not refused.
void captureStreamWriteDone(const std::shared_ptr<CaptureWrite>& write, bool refused) {
  if (write != nullptr) {
    write->Give(refused);
  }
}

void captureStreamRead(uint32_t stream, const uint8_t* bytes, size_t count) {
  // Unlike host data, skipped reads leave no count behind.
  if (!RecordsBytes()) {
    return;
  }
  pushStream(CaptureStreamEvent::kRead, stream, CaptureStreamKind::kUnknown, 0, bytes, count,
             false);
}
