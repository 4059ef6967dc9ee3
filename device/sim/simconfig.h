// The simulated handheld's configuration, read from the environment when the
// library starts (xelbInit). Never changes while the library runs.
// Threads: read once at xelbInit, read-only after, so any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xelbsim {

// One attached device: its type and its exact name.
struct SimDevice {
  int32_t type;
  std::string name;
};

// Calls made to fail, from XELBSIM_FAIL.
struct SimFailures {
  bool init = false;        // xelbInit returns 0
  bool exclusive = false;   // exclusive access refused at once
  bool openDevice = false;  // xelbOpenDevice returns 0
  bool openStream = false;  // every xelbOpenDeviceStream returns 0
  bool write = false;       // every xelbWriteDeviceStream fails
};

struct SimConfig {
  std::vector<SimDevice> devices;  // in configuration order
  SimFailures fail;
  uint32_t daqRate = 0;     // unsolicited DAQX data packets per second
  uint32_t daqSize = 16;    // length of a DAQX data packet, kMinDaqSize..kMaxDaqSize
  uint32_t daqBadSum = 0;   // every K-th data packet has a wrong checksum; 0 never
  uint32_t hidRate = 10;    // measurement reports per second of a sensor child
  // XELBSIM_REPORT_DELAYS=1: each stream with unsolicited output says, on
  // standard error when it closes, how late its delivery thread ran at worst
  // and what it dropped (the benchmark's measure of scheduling delays).
  bool reportDelays = false;
  // XELBSIM_REPLAY: a capture whose device side the library plays back
  // (simreplay.h); empty for the ordinary simulation.
  std::string replayFile;
  // XELBSIM_REPLAY_SPEED: the recorded delays are multiplied by it; 0 plays
  // as fast as the reader takes the data.
  double replaySpeed = 1.0;
};

// Default attached devices when XELBSIM_DEVICES is unset.
extern const char kDefaultDevices[];
// The sensor rate and the bad-checksum period are clamped to this.
constexpr uint32_t kMaxNumber = 10000;
// The DAQX data rate is clamped to this: 2 million 16-byte packets a second
// (32 MB/s) or, at the longest size, 506 MB/s offered.
constexpr uint32_t kMaxDaqRate = 2000000;
// XELBSIM_DAQ_SIZE is clamped into this range.
constexpr uint32_t kMinDaqSize = 8;
constexpr uint32_t kMaxDaqSize = 253;

// "TYPE:NAME,TYPE:NAME...": entries are trimmed of blanks; an entry without a
// positive decimal type, a colon or a name is skipped with a notice on
// standard error. An empty text gives no devices.
std::vector<SimDevice> parseDevices(const std::string& text);
// Comma-separated subset of init, exclusive, opendevice, openstream, write;
// unknown words are skipped with a notice.
SimFailures parseFailures(const std::string& text);
// The value of a numeric variable (text null: unset, fallback): a plain
// non-negative decimal is clamped into lowest..highest, however large; any
// other text keeps fallback, with a notice naming the variable.
uint32_t clampedNumber(const char* variable, const char* text, uint32_t fallback,
                       uint32_t lowest, uint32_t highest);
// XELBSIM_REPLAY_SPEED's value (null: unset): a non-negative decimal number
// ("0.5", "2"); anything else keeps 1, with a notice.
double parseReplaySpeed(const char* text);
// Reads every XELBSIM_* variable; unset ones keep their defaults. A number
// out of range is clamped; one that is not a plain non-negative decimal keeps
// the default (with a notice).
SimConfig readConfig();

}  // namespace xelbsim
