// The child devices behind the simulated handheld, and the choice of device
// behaviour by type.
// Threads: a behaviour runs under its stream's lock (simstream.h), on the
// writer's thread or the stream's delivery thread.
#pragma once

#include <cstdint>
#include <memory>

#include "device/sim/simconfig.h"
#include "device/sim/simstream.h"

namespace xelbsim {

constexpr uint32_t kReportLength = 8;
constexpr uint8_t kResponseInit = 0x80;   // first report answering a write since open
constexpr uint8_t kResponseLater = 0x40;  // later answers
constexpr uint8_t kMeasurementId = 0x01;  // first byte of a measurement (top bits clear)

// Sensor interface (types 2, 3, 4): 8-byte reports. Every write is answered
// by one response report: byte 0 = 0x80 for the first write since open, 0x40
// later, OR the written byte 0's low six bits; bytes 1..7 = written bytes
// 1..7 (0 where the write is shorter). From open, rate measurement reports
// per second: [0] 0x01 [1..4] report number, least significant byte first,
// from 0 [5..7] (number * 3 + i) & 0xFF, i = 0..2.
class HidChild : public StreamBehaviour {
 public:
  explicit HidChild(uint32_t rate);
  void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) override;
  std::chrono::nanoseconds TickPeriod() const override;
  void OnTick(std::deque<Bytes>* out) override;

 private:
  const uint32_t rate_;
  bool answered_ = false;  // a write has been answered since open
  uint32_t reports_ = 0;   // measurement reports sent
};

// Serial-like child (types 8, 9, 11): every write comes back as one read of
// the same bytes (also an empty one).
class EchoChild : public StreamBehaviour {
 public:
  void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) override;
};

// Any other device (the handheld itself, unknown types): takes writes,
// never sends.
class SilentDevice : public StreamBehaviour {
 public:
  void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) override;
};

// The behaviour of a stream on a device of this type.
std::unique_ptr<StreamBehaviour> makeBehaviour(int32_t deviceType, const SimConfig& config);

}  // namespace xelbsim
