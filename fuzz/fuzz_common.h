// Helpers shared by the fuzz targets: invariant checks that abort (libFuzzer
// keeps the input as a crash artifact), quiet output, and an independent
// reckoning of the wire checksum.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework/gutils.h"

// Aborts with the failed condition and its line when cond is false.
#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                    \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace fuzzsupport {

// Dumps (standard output) and level-10 trace lines (standard error) are
// silenced unless XELB_FUZZ_VERBOSE is set, so that libFuzzer's own report
// stays readable and runs stay fast. Call from LLVMFuzzerInitialize.
inline bool verbose() { return std::getenv("XELB_FUZZ_VERBOSE") != nullptr; }

inline void quietOutput() {
  if (verbose()) return;
  traceThreshold.store(11);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// With XELB_FUZZ_VERBOSE: one line per packet the system sent, on stderr.
inline void showSent(const uint8_t* bytes, size_t count) {
  static const bool show = verbose();
  if (!show) return;
  std::fprintf(stderr, "sent:");
  for (size_t i = 0; i < count; ++i) std::fprintf(stderr, " %02x", bytes[i]);
  std::fprintf(stderr, "\n");
}

// The 8-bit sum of bytes 0..2 and of the payload after the header, reckoned
// here from the packet's bytes as sent (not through the system's helper).
inline uint8_t wireSum(const uint8_t* packet, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i != 3) sum += packet[i];
  }
  return static_cast<uint8_t>(sum);
}

// The checksum rule for a packet whose length byte is set: bytes 0..2, and
// the payload only when the length byte is 4..253 (254 and 255 sum no
// payload). Reckoned here, independently of the system's helper.
inline uint8_t wireRuleSum(const uint8_t* packet) {
  const size_t length = packet[1];
  unsigned sum = packet[0] + packet[1] + packet[2];
  if (length >= 4 && length <= 253) {
    for (size_t i = 4; i < length; ++i) sum += packet[i];
  }
  return static_cast<uint8_t>(sum);
}

// Splits data into records: a header byte h, then h bytes (fewer at the
// end). Calls record(bytes, h) for each; h = 0 gives (bytes, 0).
template <typename Record>
void forEachRecord(const uint8_t* data, size_t size, Record record) {
  size_t position = 0;
  while (position < size) {
    size_t length = data[position++];
    if (length > size - position) length = size - position;
    record(data + position, length);
    position += length;
  }
}

}  // namespace fuzzsupport
