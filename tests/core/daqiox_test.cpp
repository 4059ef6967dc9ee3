// The DAQX stream against a scripted device library: open, its failures,
// close, write, and the read callback's packet cutting and checksum traces.
#include "device/daqiox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/devmgr.h"
#include "hostlink/hostconnection.h"
#include "device/keepawake.h"
#include "framework/gthread.h"
#include "hostlink/packet.h"
#include "support/fakedevlib.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A device packet of length bytes: type, length, sequence, checksum, then
// payload bytes first, first + 1, ...; the checksum is right unless bad.
Bytes makePacket(uint8_t type, uint8_t length, uint8_t sequence, uint8_t first, bool bad = false) {
  Bytes p(length < 4 ? 4 : length, 0);
  p[0] = type;
  p[1] = length;
  p[2] = sequence;
  for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<uint8_t>(first + i - 4);
  p[3] = static_cast<uint8_t>(packetChecksum(p.data()) + (bad ? 1 : 0));
  return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What hostSend was given, packet by packet (from any thread).
struct SentPackets {
  std::mutex lock;
  std::vector<Bytes> packets;
  std::vector<int32_t> levels;  // the sending thread's level, per packet
};

void recordSend(const uint8_t* bytes, uint8_t count, void* context) {
  auto* sent = static_cast<SentPackets*>(context);
  std::lock_guard<std::mutex> guard(sent->lock);
  sent->packets.emplace_back(bytes, bytes + count);
  sent->levels.push_back(GetCurrentThreadLevel());
}

class DaqTest : public testing::Test {
 protected:
  void SetUp() override {
    fakeDevlibStart();
    hostSetSendObserver(recordSend, &sent_);
  }
  void TearDown() override {
    daqClose();
    hostSetSendObserver(nullptr, nullptr);
  }

  // Opens the stream; the traces of the open are dropped.
  void open() {
    testing::internal::CaptureStderr();
    const bool opened = daqOpen();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened);
    const FakeStream* stream = fakeDaqxStream();
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(stream->callback, nullptr);
    ASSERT_NE(stream->context, 0u);
  }

  // Delivers bytes as one device read, as the library would.
  int32_t deliver(const Bytes& bytes) {
    return fakeStreamDeliver(*fakeDaqxStream(), bytes);
  }

  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> guard(sent_.lock);
    return sent_.packets;
  }
  std::vector<int32_t> sentLevels() {
    std::lock_guard<std::mutex> guard(sent_.lock);
    return sent_.levels;
  }

  SentPackets sent_;
};

TEST_F(DaqTest, OpenFindsDeviceTakesExclusiveAccessAndOpensStream) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(daqOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(daqIsOpen());
  EXPECT_THAT(fakeDevlib().calls,
              ElementsAre("scan 5 1", "openList 5", "entry 0", "closeList 5",
                          "openDevice Corvane#1", "exclusive 55 12000", "scan 10 2", "openList 10",
                          "entry 0", "closeList 10", "openStream DAQX#1 4"));
  EXPECT_THAT(err, HasSubstr("daqiox("));
  EXPECT_THAT(err, HasSubstr(") : Successfully opened DAQX device stream DAQX#1 \n\n"));
  EXPECT_TRUE(fakeDevlib().lists.empty());

  // A second open opens nothing new.
  const size_t callsBefore = fakeDevlib().calls.size();
  EXPECT_TRUE(daqOpen());
  EXPECT_EQ(fakeDevlib().calls.size(), callsBefore);
  EXPECT_TRUE(daqIsOpen());
}

// A chosen Corvane: the stream opens on the one of that name, wherever the
// library lists it; one that is not listed opens nothing.
struct ChosenCorvaneRow {
  const char* name;
  bool attached;
  const char* opened;  // the device opened, when attached
};

class ChosenCorvaneTest : public DaqTest, public testing::WithParamInterface<ChosenCorvaneRow> {
 protected:
  void TearDown() override {
    daqSetDeviceName("");
    DaqTest::TearDown();
  }
};

TEST_P(ChosenCorvaneTest, StreamOpensOnTheCorvaneOfThatName) {
  fakeDevlib().devices.push_back({kDeviceTypeCorvane, "Corvane#2"});
  fakeDevlib().devices.push_back({kDeviceTypeCorvane, "Corvane#3"});
  daqSetDeviceName(GetParam().name);
  EXPECT_EQ(daqDeviceAttached(mgrLibraryHandle.load()), GetParam().attached);
  fakeDevlib().calls.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(daqOpen(), GetParam().attached);
  const std::string err = testing::internal::GetCapturedStderr();
  if (GetParam().attached) {
    EXPECT_EQ(fakeCallCount(std::string("openDevice ") + GetParam().opened), 1);
    EXPECT_EQ(fakeCallCount("openStream DAQX#1 4"), 1);
  } else {
    EXPECT_EQ(fakeCallIndex("openDevice Corvane#1"), -1);
    EXPECT_THAT(err, HasSubstr("XelbDevMgrX cannot find any Corvanes."));
    EXPECT_FALSE(daqIsOpen());
  }
  EXPECT_TRUE(fakeDevlib().lists.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, ChosenCorvaneTest,
    testing::Values(ChosenCorvaneRow{"", true, "Corvane#1"},
                    ChosenCorvaneRow{"Corvane#1", true, "Corvane#1"},
                    ChosenCorvaneRow{"Corvane#3", true, "Corvane#3"},
                    ChosenCorvaneRow{"Corvane", false, ""},
                    ChosenCorvaneRow{"Corvane#33", false, ""},
                    ChosenCorvaneRow{"DAQX#1", false, ""}),
    [](const testing::TestParamInfo<ChosenCorvaneRow>& info) {
      std::string name = info.param.name[0] == '\0' ? "none" : info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(DaqTest, OpenReturnsAtOnceAndOpensEvenWithoutKeepAwakeService) {
  // Whatever the machine offers (a bus with logind, or none at all), the
  // stream opens and the power request never stalls the open.
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(daqOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  if (!keepAwakeHeld()) {
    // Refused: one line per run, so none if an earlier test of this process
    // was refused already.
    EXPECT_LE(occurrences(err, "keepawake_linux("), 1) << err;
  }
  daqClose();
  EXPECT_FALSE(keepAwakeHeld());
}

struct OpenFailureRow {
  const char* name;
  void (*script)(FakeDevlib&);
  const char* trace;  // expected line text, or "" for none
  std::vector<std::string> closes;  // close calls expected, in order
};

void PrintTo(const OpenFailureRow& row, std::ostream* os) { *os << row.name; }

class DaqOpenFailure : public DaqTest, public testing::WithParamInterface<OpenFailureRow> {};

TEST_P(DaqOpenFailure, LeavesNothingOpen) {
  const OpenFailureRow& row = GetParam();
  row.script(fakeDevlib());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(daqOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(daqIsOpen());
  EXPECT_FALSE(keepAwakeHeld());
  EXPECT_EQ(fakeDevlib().openDevices, 0);
  EXPECT_TRUE(fakeDevlib().streams.empty());
  EXPECT_TRUE(fakeDevlib().lists.empty());
  if (row.trace[0] != '\0') {
    EXPECT_THAT(err, HasSubstr(std::string(") : ") + row.trace)) << err;
    EXPECT_EQ(occurrences(err, "daqiox("), 1) << err;
  } else {
    EXPECT_EQ(occurrences(err, "daqiox("), 0) << err;
  }
  std::vector<std::string> closes;
  for (const std::string& call : fakeDevlib().calls) {
    if (call.rfind("closeDevice", 0) == 0 || call.rfind("closeStream", 0) == 0) closes.push_back(call);
  }
  EXPECT_EQ(closes, row.closes);

  // A later daqClose has nothing to close.
  const size_t callsBefore = fakeDevlib().calls.size();
  EXPECT_TRUE(daqClose());
  EXPECT_EQ(fakeDevlib().calls.size(), callsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Daq, DaqOpenFailure,
    testing::Values(
        OpenFailureRow{"NoCorvane", [](FakeDevlib& f) { f.detach(kDeviceTypeCorvane); },
                       "XelbDevMgrX cannot find any Corvanes.\n\n", {}},
        OpenFailureRow{"DeviceOpenFails", [](FakeDevlib& f) { f.failures.insert(kFailOpenDevice); },
                       "Failed to open DAQX device Corvane#1 \n\n", {}},
        OpenFailureRow{"ExclusiveRefused", [](FakeDevlib& f) { f.failures.insert(kFailExclusive); },
                       "Failed to acquire exclusive access to DAQX .\n\n", {"closeDevice 55"}},
        OpenFailureRow{"NoDaqx", [](FakeDevlib& f) { f.detach(kDeviceTypeDaqx); }, "",
                       {"closeDevice 55"}},
        OpenFailureRow{"StreamOpenFails", [](FakeDevlib& f) { f.failures.insert(kFailDaqxStream); },
                       "Failed to open DAQX device stream DAQX#1 \n\n", {"closeDevice 55"}}),
    [](const testing::TestParamInfo<OpenFailureRow>& info) { return std::string(info.param.name); });

TEST_F(DaqTest, CloseClosesStreamThenDevice) {
  open();
  fakeDevlib().calls.clear();
  EXPECT_TRUE(daqClose());
  EXPECT_FALSE(daqIsOpen());
  EXPECT_FALSE(keepAwakeHeld());
  EXPECT_THAT(fakeDevlib().calls, ElementsAre("closeStream 77", "closeDevice 55"));
  EXPECT_TRUE(daqClose());
  EXPECT_THAT(fakeDevlib().calls, ElementsAre("closeStream 77", "closeDevice 55"));
}

TEST_F(DaqTest, WriteNeedsAnOpenStreamAndReportsLibraryFailure) {
  const Bytes packet = makePacket(0x41, 9, 1, 0x10);
  EXPECT_EQ(daqWrite(packet.data(), 9), 0);
  EXPECT_TRUE(fakeDevlib().calls.empty());
  open();
  EXPECT_EQ(daqWrite(packet.data(), 9), 9);
  fakeDevlib().writeResult = -1;
  EXPECT_EQ(daqWrite(packet.data(), 9), 0);
  EXPECT_EQ(fakeCallCount("write 77 9"), 2);
}

TEST_F(DaqTest, TwoAndAHalfPacketsThenTheRest) {
  open();
  const Bytes a = makePacket(0x41, 6, 1, 0x20);
  const Bytes b = makePacket(0x42, 26, 2, 0x30);
  const Bytes c = makePacket(0x43, 12, 3, 0x40);
  const Bytes firstRead = join({a, b, Bytes(c.begin(), c.begin() + 5)});
  EXPECT_EQ(deliver(firstRead), 0);
  EXPECT_THAT(sent(), ElementsAre(a, b));
  EXPECT_EQ(deliver(Bytes(c.begin() + 5, c.end())), 0);
  EXPECT_THAT(sent(), ElementsAre(a, b, c));
}

// The library's thread is raised once per read to the host write buffer's
// lock level, so forwarding a packet changes no thread priority (each change
// is a system call); after the read it is back where the library had it. A
// thread already above that level keeps its own.
TEST_F(DaqTest, TheReadThreadForwardsAtTheHostBufferLevelAndGetsItsOwnBack) {
  open();
  const Bytes a = makePacket(0x41, 6, 1, 0x20);
  struct Row {
    int32_t start;
    int32_t during;
  };
  for (const Row row : {Row{1, 3}, Row{0, 3}, Row{3, 3}, Row{4, 4}}) {
    SCOPED_TRACE(row.start);
    int32_t after = -1;
    std::thread library([&] {
      SetCurrentThreadLevel(row.start);
      deliver(join({a, a}));
      after = GetCurrentThreadLevel();
    });
    library.join();
    ASSERT_FALSE(sentLevels().empty());
    EXPECT_EQ(sentLevels().back(), row.during);
    EXPECT_EQ(after, row.start);
  }
  EXPECT_THAT(sentLevels(), ElementsAre(3, 3, 3, 3, 3, 3, 4, 4));
  EXPECT_THAT(sent(), ElementsAre(a, a, a, a, a, a, a, a));
}

// Held for an acknowledge: nothing goes out until the release, then the held
// packets in order, then what comes after. A close drops what is held.
TEST_F(DaqTest, HeldDeliveryGoesOutAtTheReleaseInOrder) {
  const Bytes a = makePacket(0x41, 6, 1, 0x20);
  const Bytes b = makePacket(0x98, 7, 2, 0x30);  // a device reply
  const Bytes c = makePacket(0x41, 253, 3, 0x40);
  const Bytes d = makePacket(0x41, 9, 4, 0x50);
  daqHoldDelivery();
  open();
  // While packets wait for the acknowledge, the reader says it is behind.
  EXPECT_EQ(deliver(join({a, b})), XELB_READ_READER_BEHIND);
  EXPECT_EQ(deliver(c), XELB_READ_READER_BEHIND);
  EXPECT_TRUE(sent().empty());
  const Bytes ack = makePacket(0x98, 7, 9, 0x70);
  hostSend(ack.data(), static_cast<uint8_t>(ack.size()));  // what the opener answers
  daqReleaseDelivery();
  EXPECT_EQ(deliver(d), 0);
  EXPECT_THAT(sent(), ElementsAre(ack, a, b, c, d));
  daqReleaseDelivery();  // nothing held: nothing more
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(DaqTest, HoldOnAnOpenStreamChangesNothingAndACloseDropsWhatIsHeld) {
  const Bytes a = makePacket(0x41, 6, 1, 0x20);
  open();
  daqHoldDelivery();  // already delivering: no hold
  deliver(a);
  EXPECT_THAT(sent(), ElementsAre(a));
  daqClose();
  daqHoldDelivery();
  open();
  deliver(a);
  daqClose();
  daqReleaseDelivery();
  EXPECT_THAT(sent(), ElementsAre(a));
}

// More than the hold keeps: the rest is dropped whole and counted as data.
TEST_F(DaqTest, AHoldThatOverflowsDropsWholePacketsAsData) {
  const Bytes big = makePacket(0x41, 253, 1, 0x20);
  const uint64_t droppedBefore = hostDroppedData();
  daqHoldDelivery();
  open();
  constexpr int kDelivered = 300;  // 75900 bytes: more than 64 KB
  for (int i = 0; i < kDelivered; ++i) deliver(big);
  daqReleaseDelivery();
  const size_t kept = sent().size();
  EXPECT_EQ(kept, 65536u / 253u);
  EXPECT_EQ(hostDroppedData() - droppedBefore, kDelivered - kept);
  for (const Bytes& packet : sent()) EXPECT_EQ(packet, big);
}

TEST_F(DaqTest, ReadsLongerThanOneSliceAreCutByLengthBytes) {
  open();
  const Bytes a = makePacket(0x41, 253, 1, 0);
  const Bytes b = makePacket(0x41, 200, 2, 7);
  const Bytes c = makePacket(0x41, 255, 3, 9);  // declared 255: summed on bytes 0..2 only
  const Bytes d = makePacket(0x41, 4, 4, 0);
  EXPECT_EQ(deliver(join({a, b, c, d})), 0);
  EXPECT_THAT(sent(), ElementsAre(a, b, c, d));
}

TEST_F(DaqTest, BadFirstPacketShowsZeroGoodBlobAndIsForwarded) {
  open();
  const Bytes bad = makePacket(0x45, 10, 7, 0x50, true);
  testing::internal::CaptureStderr();
  deliver(bad);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(sent(), ElementsAre(bad));
  EXPECT_THAT(err, HasSubstr(") : DAQ->Host good blob: 00 00 00 00 00 00 00 00\n"));
  char expected[120];
  std::snprintf(expected, sizeof expected,
                ") : DAQ->Host blob checksum err: 45 0a 07 %02x 50 51 52 53\n", bad[3]);
  EXPECT_THAT(err, HasSubstr(expected));
  EXPECT_EQ(occurrences(err, "daqiox("), 2);
}

TEST_F(DaqTest, GoodBlobShowsTheLatestGoodPacket) {
  open();
  const Bytes good1 = makePacket(0x41, 12, 1, 0x10);
  const Bytes good2 = makePacket(0x42, 12, 2, 0x60);
  const Bytes bad = makePacket(0x43, 5, 3, 0x70, true);
  testing::internal::CaptureStderr();
  deliver(join({good1, good2, bad}));
  const std::string err = testing::internal::GetCapturedStderr();
  char expected[120];
  std::snprintf(expected, sizeof expected,
                ") : DAQ->Host good blob: 42 0c 02 %02x 60 61 62 63\n", good2[3]);
  EXPECT_THAT(err, HasSubstr(expected));
  EXPECT_THAT(sent(), ElementsAre(good1, good2, bad));
}

TEST_F(DaqTest, ElevenBadPacketsTracedTenTimesAllForwarded) {
  open();
  std::vector<Bytes> bad;
  Bytes read;
  for (uint8_t i = 0; i < 11; ++i) {
    bad.push_back(makePacket(0x44, static_cast<uint8_t>(8 + i), i, 0x80, true));
    read.insert(read.end(), bad.back().begin(), bad.back().end());
  }
  testing::internal::CaptureStderr();
  deliver(read);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent(), bad);
  EXPECT_EQ(occurrences(err, "DAQ->Host good blob: "), 1) << err;
  EXPECT_EQ(occurrences(err, "DAQ->Host blob checksum err: "), 10) << err;
  EXPECT_THAT(err, testing::Not(HasSubstr("checksum err: 44 12 0a")));  // the eleventh

  // The count starts again with the next open.
  daqClose();
  open();
  testing::internal::CaptureStderr();
  deliver(bad[0]);
  EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), "DAQ->Host good blob: "), 1);
}

// A length byte below 4 completes at four bytes; only the bytes it declares
// go to the host, and the next packet starts right after the four.
TEST_F(DaqTest, ShortLengthByteCompletesAtFourBytes) {
  open();
  const Bytes runt = {0x41, 0x02, 0x09, 0x4c};
  const Bytes empty = {0x41, 0x00, 0x01, 0x42};
  const Bytes next = makePacket(0x41, 6, 1, 0x20);
  testing::internal::CaptureStderr();
  deliver(join({runt, empty, next}));
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(sent(), ElementsAre(Bytes{0x41, 0x02}, next));
}

TEST_F(DaqTest, NoContextOrNoBytesDoesNothing) {
  const Bytes packet = makePacket(0x41, 6, 1, 0x20);
  EXPECT_EQ(daqReadCallback(packet.data(), 6, 0), 0);
  open();
  EXPECT_EQ(daqReadCallback(nullptr, 6, fakeDaqxStream()->context), 0);
  EXPECT_TRUE(sent().empty());
}

// The host is behind once its write buffer is more than half full; with no
// host link (capacity 0) never.
TEST(DaqHostBehind, MoreThanHalfTheWriteBufferWaiting) {
  constexpr int32_t kCapacity = 4 * 1024 * 1024;
  const struct {
    int32_t used;
    int32_t capacity;
    bool behind;
  } rows[] = {{0, 0, false},
              {5, 0, false},
              {0, kCapacity, false},
              {kCapacity / 2, kCapacity, false},
              {kCapacity / 2 + 1, kCapacity, true},
              {kCapacity, kCapacity, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(daqHostBehind(row.used, row.capacity), row.behind)
        << row.used << " of " << row.capacity;
  }
}

TEST(KeepAwake, RequestIsIdempotentAndReleased) {
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const bool granted = keepAwakeRequest();
  EXPECT_EQ(keepAwakeRequest(), granted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(keepAwakeHeld(), granted);
  if (!granted) {
    // At most one line for both refusals (one per run), naming the module.
    EXPECT_LE(occurrences(err, "keepawake_linux("), 1) << err;
  } else {
    EXPECT_EQ(occurrences(err, "keepawake_linux("), 0) << err;
  }
  keepAwakeRelease();
  EXPECT_FALSE(keepAwakeHeld());
  keepAwakeRelease();
  EXPECT_FALSE(keepAwakeHeld());
}

}  // namespace
