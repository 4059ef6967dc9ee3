// Environment parsing for the simulated handheld.
#include "device/sim/simconfig.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace xelbsim {

// Has the same syntax as XELBSIM_DEVICES and goes through parseDevices as well, so an edit here
// must keep to TYPE:NAME entries separated by commas.
const char kDefaultDevices[] = "5:Corvane SIM 1,10:DAQX SIM 1,3:Drell SIM 1,8:Serial SIM 1";

namespace {

void notice(const std::string& text) {
  std::fprintf(stderr, "xelbsim: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one. The callers skip the
// empty ones.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The simulated library builds on its own (no bridge code in libxelb.so),
// so it reads its numbers with std::from_chars directly: digits only, no
// blank or sign.

// A plain non-negative decimal of at most ten digits that fits 32 bits.
bool parseUnsigned(const std::string& text, uint32_t* value) {
  // The largest 32-bit value, 4294967295, has ten digits. Leading zeros count towards the limit,
  // so an eleven-digit text is refused even when its value is small.
  if (text.size() > 10) return false;
  uint32_t number = 0;
  const char* const end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, number);
  // Refuses an empty text, a sign, trailing characters such as "12x", and ten digits beyond 32
  // bits such as 9999999999.
  if (read.ec != std::errc() || read.ptr != end) return false;
  *value = number;
  return true;
}

// A plain non-negative decimal of any length; a value above 32 bits gives
// UINT32_MAX, so that it is clamped like any other value out of range.
bool parseUnsignedSaturated(const std::string& text, uint32_t* value) {
  // Stays 0 when from_chars reports a value out of range, so the error code, not this number, has
  // to decide the result.
  uint32_t number = 0;
  const char* const end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, number);
  // Out of range, from_chars still passes over every digit.
  if (read.ec == std::errc::invalid_argument || read.ptr != end) return false;
  *value = read.ec == std::errc::result_out_of_range ? UINT32_MAX : number;
  return true;
}

}  // namespace

// For a range of 8 to 253, "300" gives 253, "4" gives 8, and "-1" gives the fallback with a
// notice. The fallback is returned as it is, without being clamped.
uint32_t clampedNumber(const char* variable, const char* text, uint32_t fallback,
                       uint32_t lowest, uint32_t highest) {
  if (text == nullptr) return fallback;
  uint32_t parsed = 0;
  if (!parseUnsignedSaturated(trim(text), &parsed)) {
    notice(std::string("ignoring ") + variable + "=" + text);
    return fallback;
  }
  return parsed < lowest ? lowest : parsed > highest ? highest : parsed;
}

namespace {

// The value already in place serves as the fallback, so the defaults in SimConfig hold for
// variables that are unset or unreadable.
void readNumber(const char* variable, uint32_t* value, uint32_t lowest, uint32_t highest) {
  *value = clampedNumber(variable, std::getenv(variable), *value, lowest, highest);
}

}  // namespace

// Keeps the order of the entries and does not merge duplicates. A bad entry costs only itself; the
// others are still taken.
std::vector<SimDevice> parseDevices(const std::string& text) {
  std::vector<SimDevice> devices;
  if (trim(text).empty()) return devices;
  for (const std::string& entry : splitCommas(text)) {
    if (entry.empty()) continue;
    // The first colon separates type and name, so a name may contain colons: "3:A:B" is type 3
    // with the name "A:B". It cannot contain a comma, which would end the entry.
    const size_t colon = entry.find(':');
    uint32_t type = 0;
    const std::string name = colon == std::string::npos ? std::string() : trim(entry.substr(colon + 1));
    // The order matters: a missing colon is caught before substr uses its position, and type is
    // compared only after it has been parsed. The INT32_MAX limit makes the cast below keep its
    // value.
    if (colon == std::string::npos || !parseUnsigned(trim(entry.substr(0, colon)), &type) ||
        type == 0 || type > INT32_MAX || name.empty()) {
      notice("ignoring device entry '" + entry + "'");
      continue;
    }
    devices.push_back(SimDevice{static_cast<int32_t>(type), name});
  }
  return devices;
}

// Words must match exactly, in lower case. Repeating one changes nothing.
SimFailures parseFailures(const std::string& text) {
  SimFailures fail;
  for (const std::string& word : splitCommas(text)) {
    if (word.empty()) continue;
    if (word == "init") {
      fail.init = true;
    } else if (word == "exclusive") {
      fail.exclusive = true;
    } else if (word == "opendevice") {
      fail.openDevice = true;
    } else if (word == "openstream") {
      fail.openStream = true;
    } else if (word == "write") {
      fail.write = true;
    } else {
      notice("ignoring failure '" + word + "'");
    }
  }
  return fail;
}

double parseReplaySpeed(const char* text) {
  if (text == nullptr) return 1.0;
  const std::string trimmed = trim(text);
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an older error would otherwise make
  // a good number look bad.
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  // Plain decimals only: no sign, no "inf", "nan" or hex.
  const bool plain = !trimmed.empty() &&
                     trimmed.find_first_not_of("0123456789.") == std::string::npos;
  // The character test alone would let "1.2.3" or "." through; the end check refuses them, because
  // strtod stops before the end of the text. A number too large for a double is refused through
  // errno.
  if (!plain || errno != 0 || end != trimmed.c_str() + trimmed.size() || !(value >= 0.0)) {
    notice(std::string("ignoring XELBSIM_REPLAY_SPEED=") + text);
    return 1.0;
  }
  return value;
}

SimConfig readConfig() {
  SimConfig config;
  const char* devices = std::getenv("XELBSIM_DEVICES");
  // Only an unset variable brings the default devices. One that is set but empty means that no
  // device is attached.
  config.devices = parseDevices(devices != nullptr ? devices : kDefaultDevices);
  const char* fail = std::getenv("XELBSIM_FAIL");
  if (fail != nullptr) config.fail = parseFailures(fail);
  readNumber("XELBSIM_DAQ_RATE", &config.daqRate, 0, kMaxDaqRate);
  readNumber("XELBSIM_DAQ_SIZE", &config.daqSize, kMinDaqSize, kMaxDaqSize);
  readNumber("XELBSIM_DAQ_BADSUM", &config.daqBadSum, 0, kMaxNumber);
  readNumber("XELBSIM_HID_RATE", &config.hidRate, 0, kMaxNumber);
  // Read through a local number because the field is a bool. Clamping to 1 means that any larger
  // number also switches the reports on.
  uint32_t reportDelays = 0;
  readNumber("XELBSIM_REPORT_DELAYS", &reportDelays, 0, 1);
  config.reportDelays = reportDelays != 0;
  const char* replay = std::getenv("XELBSIM_REPLAY");
  if (replay != nullptr) config.replayFile = replay;
  config.replaySpeed = parseReplaySpeed(std::getenv("XELBSIM_REPLAY_SPEED"));
  return config;
}

}  // namespace xelbsim
