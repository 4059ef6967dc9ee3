// The count of host bytes that did not frame: what the framer throws away
// is counted byte for byte, and the count reaches standard error at most once
// a second, whatever --quiet does to the dumps, with nothing left behind when
// the host leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "hostlink/hostconnection.h"
#include "framework/gutils.h"
#include "protocol/discarded.h"
#include "protocol/framer.h"
#include "protocol_fixture.h"

namespace {

// The counts of the lines in err, in order.
std::vector<unsigned long long> reportedCounts(const std::string& err) {
  static const std::regex line(
      R"(discarded\(\d+\) : Discarded (\d+) host bytes? that did not frame )"
      R"(\(bad checksum or length\)\.\n)");
  std::vector<unsigned long long> counts;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    counts.push_back(std::stoull((*it)[1].str()));
  }
  return counts;
}

Bytes concat2(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void frameAll(const Bytes& bytes) {
  hostQueueBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  while (hostBytesAvailable() > 0) {
    framerPoll();
    if (framerState() == kFramerReady) framerSetState(kFramerAssembling);  // the dispatcher
  }
}

struct DiscardRow {
  const char* name;
  Bytes stream;
  unsigned long long discarded;
};

class DiscardedFramingTest : public ProtocolTest,
                             public testing::WithParamInterface<DiscardRow> {};

std::vector<DiscardRow> discardRows() {
  const Bytes good = makePacket(0x40, 1, {0x21, 0x01});  // 6 bytes
  Bytes badSum = good;
  badSum[3] = static_cast<uint8_t>(badSum[3] + 1);
  const Bytes init = makeInitRequest(0x40, 2);
  return {
      {"WellFramedPacketsLoseNothing", concat2(good, good), 0},
      {"AnInitAloneLosesNothing", init, 0},
      {"ABadChecksumLosesThePacket", concat2(badSum, good), 6},
      // A length byte below the header: the packet ends at its fourth byte.
      {"ALengthBelowTheHeaderLosesFourBytes", concat2(Bytes{0x40, 0x02, 0x00, 0x42}, good), 4},
      {"BytesBeforeAnInitAreLost", concat2(Bytes{0x40, 0x30, 0x01}, init), 3},
  };
}

TEST_P(DiscardedFramingTest, CountsWhatDidNotFrame) {
  testing::internal::CaptureStderr();
  frameAll(GetParam().stream);
  discardedReportNow();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<unsigned long long> counts = reportedCounts(err);
  if (GetParam().discarded == 0) {
    EXPECT_TRUE(counts.empty()) << err;
  } else {
    EXPECT_EQ(counts, std::vector<unsigned long long>{GetParam().discarded}) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, DiscardedFramingTest, testing::ValuesIn(discardRows()),
                         [](const testing::TestParamInfo<DiscardRow>& info) {
                           return std::string(info.param.name);
                         });

// The first discard is said at once; the rest of that second waits for the
// second to end (the loop is told when), and the host's departure says the
// remainder. Nothing is due while nothing waits.
TEST_F(ProtocolTest, DiscardedBytesAreReportedAtMostOnceASecond) {
  ConsoleSetQuiet(true);  // the dumps go; the count stays
  testing::internal::CaptureStderr();
  EXPECT_EQ(discardedReportDue(), -1);
  discardedAdd(5);  // reported at once
  EXPECT_EQ(discardedReportDue(), -1);
  protocolClock += std::chrono::milliseconds(300);
  discardedAdd(7);
  discardedAdd(1);
  EXPECT_EQ(discardedReportDue(), 700);  // due a second after the last line
  protocolClock += std::chrono::milliseconds(699);
  EXPECT_EQ(discardedReportDue(), 1);
  protocolClock += std::chrono::milliseconds(1);
  EXPECT_EQ(discardedReportDue(), -1);  // reported: 8
  protocolClock += std::chrono::milliseconds(10);
  discardedAdd(4);
  EXPECT_GT(discardedReportDue(), 0);
  discardedReportNow();  // the host left: 4
  discardedReportNow();  // nothing waits
  EXPECT_EQ(discardedReportDue(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  ConsoleSetQuiet(false);
  EXPECT_EQ(reportedCounts(err), (std::vector<unsigned long long>{5, 8, 4})) << err;
}

// One byte is one byte: the noun follows the count.
TEST_F(ProtocolTest, OneDiscardedByteIsSaidInTheSingular) {
  testing::internal::CaptureStderr();
  discardedAdd(1);
  discardedReportNow();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Discarded 1 host byte that did not frame (bad checksum or length).\n"),
            std::string::npos)
      << err;
}

}  // namespace
