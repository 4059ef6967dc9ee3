// The simulated library's number readings: a numeric variable's value
// (clamped, or the fallback with a notice) and the type of a device entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/sim/simconfig.h"

namespace xelbsim {
namespace {

TEST(SimConfigNumbers, ClampedNumberTable) {
  struct Row {
    const char* text;  // null: the variable is unset
    uint32_t expected;
    bool notice;  // "ignoring XELBSIM_TEST=..." on standard error
  };
  // fallback 7, clamped into 2..500.
  const Row rows[] = {
      {nullptr, 7, false},
      {"42", 42, false},
      {" 42\t", 42, false},  // blanks around are trimmed
      {"0042", 42, false},
      {"1", 2, false},
      {"501", 500, false},
      {"4294967296", 500, false},  // above 32 bits: clamped like any large value
      {"99999999999999999999999999", 500, false},
      {"", 7, true},
      {"   ", 7, true},
      {"-1", 7, true},
      {"+5", 7, true},
      {"5x", 7, true},
      {"4 2", 7, true},
      {"0x10", 7, true},
      {"99999999999999999999999999x", 7, true},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(clampedNumber("XELBSIM_TEST", row.text, 7, 2, 500), row.expected)
        << (row.text != nullptr ? row.text : "(unset)");
    const std::string notices = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices.find("ignoring XELBSIM_TEST=") != std::string::npos, row.notice)
        << (row.text != nullptr ? row.text : "(unset)") << ": " << notices;
  }
}

// A device's type: 1..INT32_MAX, at most ten plain digits.
TEST(SimConfigNumbers, DeviceTypeTable) {
  struct Row {
    const char* entry;
    int32_t type;  // 0: the entry is skipped
  };
  const Row rows[] = {
      {"8:A", 8},
      {" 08 :A", 8},
      {"0000000008:A", 8},
      {"00000000008:A", 0},  // eleven characters
      {"2147483647:A", 2147483647},
      {"2147483648:A", 0},
      {"4294967296:A", 0},
      {"0:A", 0},
      {"+8:A", 0},
      {"-8:A", 0},
      {"8x:A", 0},
      {"0x8:A", 0},
      {":A", 0},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    const std::vector<SimDevice> devices = parseDevices(row.entry);
    testing::internal::GetCapturedStderr();
    if (row.type == 0) {
      EXPECT_TRUE(devices.empty()) << row.entry;
    } else {
      ASSERT_EQ(devices.size(), 1u) << row.entry;
      EXPECT_EQ(devices[0].type, row.type) << row.entry;
      EXPECT_EQ(devices[0].name, "A") << row.entry;
    }
  }
}

}  // namespace
}  // namespace xelbsim
