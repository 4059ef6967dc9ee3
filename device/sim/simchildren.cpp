// Child device behaviours and the type-to-behaviour table.
#include "device/sim/simchildren.h"

#include "device/sim/simdaqx.h"

namespace xelbsim {

HidChild::HidChild(uint32_t rate) : rate_(rate) {}

void HidChild::OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) {
  Bytes report(kReportLength, 0);
  // Bytes past the eighth are ignored, and a shorter write leaves the rest zero.
  for (uint32_t i = 0; i < kReportLength && i < count; ++i) report[i] = bytes[i];
  // Masking leaves the top two bits free for the answer's kind: a written 0xC5 comes back as 0x85
  // the first time and 0x45 afterwards.
  report[0] = static_cast<uint8_t>((answered_ ? kResponseLater : kResponseInit) | (report[0] & 0x3F));
  answered_ = true;
  out->push_back(std::move(report));
}

std::chrono::nanoseconds HidChild::TickPeriod() const {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  // Whole nanoseconds, rounded down: a rate of 3 gives 333333333. The test above keeps a zero rate
  // from dividing by zero.
  return std::chrono::nanoseconds(1000000000LL / rate_);
}

void HidChild::OnTick(std::deque<Bytes>* out) {
  const uint32_t number = reports_++;
  Bytes report(kReportLength, 0);
  report[0] = kMeasurementId;
  // Report 258 (0x0102) is sent as 02 01 00 00.
  for (int i = 0; i < 4; ++i) report[1 + i] = static_cast<uint8_t>(number >> (8 * i));
  // Only the low byte is kept: report 100 gives 300, 301 and 302, sent as 44, 45 and 46.
  for (uint32_t i = 0; i < 3; ++i) report[5 + i] = static_cast<uint8_t>(number * 3 + i);
  out->push_back(std::move(report));
}

void EchoChild::OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) {
  out->emplace_back(bytes, bytes + count);
}

void SilentDevice::OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) {
  (void)bytes;
  (void)count;
  (void)out;
}

// Every call makes a new object, so a HidChild starts unanswered and numbers its reports from 0.
std::unique_ptr<StreamBehaviour> makeBehaviour(int32_t deviceType, const SimConfig& config) {
  switch (deviceType) {
    case 10:
      return std::make_unique<DaqxResponder>(config.daqRate, config.daqSize,
                                             config.daqBadSum);
    case 2:
    case 3:
    case 4:
      return std::make_unique<HidChild>(config.hidRate);
    case 8:
    case 9:
    case 11:
      return std::make_unique<EchoChild>();
    default:
      return std::make_unique<SilentDevice>();
  }
}

}  // namespace xelbsim
