// The DAQX endpoint of the simulated handheld (device type 10).
// Threads: runs under its stream's lock (simstream.h), on the writer's
// thread or the stream's delivery thread.
#pragma once

#include <cstdint>

#include "device/sim/simstream.h"

namespace xelbsim {

// Unsolicited data packet (size bytes, 16 unless configured): [0] kDataType
// [1] size [2] data sequence [3] checksum [4] kDataCode [5..8] sample number,
// least significant byte first, from 0 (as many of its bytes as fit) [9..]
// sample values ((sample + 37 * i) & 0xFF, i = 0, 1, ...).
constexpr uint8_t kDataType = 0x44;
constexpr uint8_t kDataCode = 0x30;
constexpr uint8_t kDataLength = 16;

// Answers every packet written to the stream: an INIT request with a 26-byte
// INIT reply (reply sequence back to 0), anything else with a 7-byte
// acknowledge (status 0). Replies carry the device's reply sequence number,
// 0 at open; data packets have a sequence of their own. With a rate, sends
// that many data packets per second, each size bytes long; with badSumEvery K > 0, every K-th data
// packet has checksum + 1.
//
// A write is walked packet by packet by its length byte; bytes that do not
// form a whole packet (length below 4 or beyond the write) are answered as
// one packet (command 0 and sequence 0 where those bytes are missing).
class DaqxResponder : public StreamBehaviour {
 public:
  DaqxResponder(uint32_t rate, uint32_t size, uint32_t badSumEvery);
  void OnWrite(const uint8_t* bytes, uint32_t count, std::deque<Bytes>* out) override;
  std::chrono::nanoseconds TickPeriod() const override;
  void OnTick(std::deque<Bytes>* out) override;
  bool IsByteStream() const override { return true; }

 private:
  void Answer(const uint8_t* packet, uint32_t length, std::deque<Bytes>* out);

  const uint32_t rate_;
  const uint32_t size_;
  const uint32_t badSumEvery_;
  uint8_t replySequence_ = 0;
  uint8_t dataSequence_ = 0;
  uint32_t samples_ = 0;  // data packets sent
};

// True for a 25-byte INIT request: class 0x40, length 25, command 0x1A and
// the sync pattern (the checksum is not looked at).
bool isInitRequest(const uint8_t* packet, uint32_t length);

}  // namespace xelbsim
