// GServerSocketDevice, portable half: construction, the port list and the
// device-level operations that need no socket.
#include "framework/gserversocketdevice.h"

#include <algorithm>

#include "framework/gutils.h"

// Holds the timing of the looks at a silent host and the parts of the device that touch no socket.
// HostLookSchedule stores an interval and a deadline: WaitMs measures against the deadline, and
// Looked moves both on through NextAnswerCheckMs.
int32_t NextAnswerCheckMs(int32_t currentMs, bool outputWaits) {
  if (outputWaits || currentMs < kAnswerCheckMs) {
    return kAnswerCheckMs;
  }
  // From 2000 the waits run 4000, 8000, 16000 and stay there; comparing with half the cap first
  // means the doubling can't overshoot it.
  return currentMs >= kAnswerCheckIdleMs / 2 ? kAnswerCheckIdleMs : currentMs * 2;
}

int32_t HostLookSchedule::WaitMs(Clock::time_point now) const {
  if (now >= due) {
    return 0;
  }
  // With 0.3 ms left this gives 1; rounding down would give 0 and a busy loop.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int32_t>(std::min<int64_t>(left, kAnswerCheckIdleMs));
}

void HostLookSchedule::Looked(Clock::time_point now, bool outputWaits) {
  intervalMs = NextAnswerCheckMs(intervalMs, outputWaits);
  due = now + std::chrono::milliseconds(intervalMs);
}

GServerSocketDevice::GServerSocketDevice(const GPortRef* portRefIn) : GDeviceIO(portRefIn) {
  if (!OSInitialize()) {
    TraceAlways("Error - GServerSocketDevice constructor, OSInitialize() returned false.",
                nullptr, -1, OutputPriority::kError);
  }
}

GServerSocketDevice::~GServerSocketDevice() {
  // Must happen here, while the socket overrides can still be reached and their state exists.
  if (IsOpen()) {
    Close();
  }
  OSUninitialize();
}

std::vector<GPortRef> GServerSocketDevice::ListAvailablePorts(int32_t portType) {
  std::vector<GPortRef> ports;
  if (portType == kSocketPortType) {
    GPortRef port(kSocketPortType, "", "", 0, 0, nullptr, 0);
    port.SetIPAddr(0);
    port.SetPort(kServerPort);
    ports.push_back(port);
  }
  return ports;
}

int32_t GServerSocketDevice::OSControl() { return 0; }

int32_t GServerSocketDevice::OSControlArgs(int32_t /*arg1*/, int32_t /*arg2*/,
                                           int32_t /*arg3*/) {
  return -1;
}

int32_t GServerSocketDevice::OSClearIO() { return -1; }
