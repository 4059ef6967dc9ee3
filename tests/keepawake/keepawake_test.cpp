// Keep-awake on a machine whose system bus cannot be reached: every request
// is refused at once, and the user reads one line about it per run. The
// bus address is pointed at a socket that does not exist, so the test sees
// the same refusal on any machine. The first test of this program to ask
// for keep-awake is the only one that may see the line: keep it the only one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "device/keepawake.h"

namespace {

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(KeepAwakeWithoutBus, RefusedAtOnceAndSaidOncePerRun) {
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/xelb-test-system-bus", 1), 0);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // As the stream does: a request at every open, a release at every close.
  for (int open = 0; open < 3; ++open) {
    EXPECT_FALSE(keepAwakeRequest());
    EXPECT_FALSE(keepAwakeHeld());
    keepAwakeRelease();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "keepawake_linux("), 1) << err;
  EXPECT_EQ(occurrences(err, ") : Keep-awake is not available (no system bus): the machine may suspend "
                             "while the DAQX stream is open.\n"),
            1)
      << err;
}

}  // namespace
