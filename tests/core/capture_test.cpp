// The capture's frames, its bounded queue behind a writer that stalls, and
// the rotation of its pcap file (read back with libpcap).
#include "record/capture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "record/counters.h"
#include "core/devmgr.h"
#include "device/devlib.h"
#include "support/fakedevlib.h"

namespace {

using Frame = std::vector<uint8_t>;

// Frames kept in memory; Write can be held until released.
struct MemoryRecord {
  // Guards the fields below. The capture's writer thread takes it in Write, and the test thread
  // takes it to change hold or copy the frames.
  std::mutex guard;
  // Signalled for two different changes, a write arriving and hold being cleared, so both sides
  // wait on it with a predicate.
  std::condition_variable changed;
  std::vector<Frame> frames;
  bool hold = false;
  // Raised under the lock before Write waits, so a test that sees it above zero knows the writer
  // has already taken a frame and is stuck inside the sink.
  int waiting = 0;  // writes held
};

// Appends what the writer hands over to a record owned by the test. It reports itself as never
// full, and it can be made to stall on demand.
class MemorySink : public CaptureSink {
 public:
  // The record is borrowed, so it has to outlive the sink. The fixture ensures this by stopping
  // the capture before its record is destroyed.
  explicit MemorySink(MemoryRecord* record) : record(record) {}
  bool Write(int64_t, int32_t, const uint8_t* frame, size_t length) override {
    std::unique_lock<std::mutex> lock(record->guard);
    ++record->waiting;
    // Wakes a test waiting for the writer to arrive. The test can go on only once the wait below
    // gives up the lock, or once Write returns.
    record->changed.notify_all();
    record->changed.wait(lock, [this] { return !record->hold; });
    --record->waiting;
    // Copies the bytes, since the pointer belongs to the caller. A held frame is added only after
    // its release, so it does not show in frames while Write is stalled.
    record->frames.emplace_back(frame, frame + length);
    return true;
  }
  void Flush() override {}
  bool Full() const override { return false; }
  bool Rotate() override { return true; }
  std::string Name() const override { return "memory"; }
  std::string Error() const override { return ""; }

 private:
  MemoryRecord* record;
};

// No bounds check: the caller must know that at + 1 lies inside the frame.
uint32_t be16(const Frame& f, size_t at) { return static_cast<uint32_t>(f[at] << 8 | f[at + 1]); }
// Two big-endian halves: the bytes 0A 00 00 01 give 0x0A00 << 16 | 0x0001 = 0x0A000001.
uint32_t be32(const Frame& f, size_t at) { return be16(f, at) << 16 | be16(f, at + 2); }
// The stream header's numbers have their low byte first: 2C 01 00 00 reads as 0x2C + 0x100 = 300.
// The top byte is cast before its shift because a byte of 0x80 or more would otherwise run into
// the sign bit of an int.
uint32_t le32(const Frame& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The one's-complement sum of the words, folded: 0xFFFF for a correct checksum.
uint32_t foldedSum(const uint8_t* bytes, size_t length, uint32_t sum) {
  for (size_t i = 0; i < length; i += 2) {
    // An odd last byte counts as the high half of a word padded with zero, so "hel" sums as 0x6865
    // + 0x6C00.
    sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < length ? bytes[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries above 16 bits have been added back in by now: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
  // Callers can pass the result on as the start of a further sum.
  return sum;
}

// The sum includes the stored checksum itself, which is why a correct header comes to 0xFFFF
// rather than to the checksum's value. The 20 bytes assume a header without options.
bool ipChecksumGood(const Frame& f) { return foldedSum(f.data(), 20, 0) == 0xFFFF; }

// Serves both TCP and UDP over IPv4, since the protocol number is taken from the frame at byte 9.
bool transportChecksumGood(const Frame& f) {
  // The pseudo-header is the two addresses at bytes 12 to 19, the protocol and the transport
  // length. A TCP segment with "hello" is 45 bytes long, so its length here is 25.
  uint32_t pseudo = foldedSum(f.data() + 12, 8, 0) + f[9] + static_cast<uint32_t>(f.size() - 20);
  return foldedSum(f.data() + 20, f.size() - 20, pseudo) == 0xFFFF;
}

// The fields of one IPv4 TCP segment in host byte order, with its payload copied out, so that
// tests can compare numbers across segments.
struct Tcp {
  uint32_t src, dst;
  uint32_t sport, dport, seq, ack;
  uint8_t flags;
  Frame payload;
};

// The fixed offsets hold for a 20-byte IP header followed by a 20-byte TCP header. The frame must
// be an IPv4 TCP segment of at least 40 bytes: a shorter one would be read past its end, and a
// datagram would be misread.
Tcp tcpOf(const Frame& f) {
  return Tcp{be32(f, 12), be32(f, 16), be16(f, 20), be16(f, 22), be32(f, 24), be32(f, 28),
             f[33], Frame(f.begin() + 40, f.end())};
}

class CaptureTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT left the test early, so the writer is finished with the sink before
  // record goes away. After a test that called Stop it is a second captureStop, which has to be
  // harmless.
  void TearDown() override { captureStop(); }

  // The capture is started before the sink is attached, and no event happens in between, so these
  // tests see the conversation from its beginning.
  void StartWith(CaptureLimits limits = CaptureLimits()) {
    captureStart(limits);
    captureAttach(std::make_unique<MemorySink>(&record));
  }

  // Stopping comes first, because the tests count on the queued frames having reached the sink by
  // the time captureStop returns. The result is a copy taken under the lock.
  std::vector<Frame> Stop() {
    captureStop();
    std::lock_guard<std::mutex> guard(record.guard);
    return record.frames;
  }

  MemoryRecord record;
};

// An array of characters rather than a string literal, so sizeof gives 5 with no terminator. The
// sequence numbers checked below depend on that.
const uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
const uint8_t kOk[] = {'o', 'k'};

TEST_F(CaptureTest, HostLinkIsOneTcpConversationWithConsistentNumbers) {
  StartWith();
  // Addresses and ports are passed as plain integers, and the frames must carry them in network
  // byte order.
  captureHostAccepted(0x0A000001, 50123, 0x7F000001, 38144);
  captureHostReceived(kHello, sizeof kHello);
  captureHostSent(kOk, sizeof kOk);
  // Comes after the reply so that its acknowledgement must cover the two bytes of "ok", while its
  // own number must skip the five already received.
  captureHostReceived(kHello, 3);
  captureHostDeparted();
  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 9u);  // handshake, three data segments, FIN, FIN, ACK

  for (const Frame& f : frames) {
    // Version 4 with a header of five 32-bit words, which is the 20 bytes the helpers' offsets
    // rely on.
    EXPECT_EQ(f[0], 0x45);
    EXPECT_EQ(be16(f, 2), f.size());
    EXPECT_EQ(f[9], 6);
    EXPECT_TRUE(ipChecksumGood(f));
    EXPECT_TRUE(transportChecksumGood(f));
  }
  const Tcp syn = tcpOf(frames[0]), synAck = tcpOf(frames[1]), ack = tcpOf(frames[2]);
  // 0x02 is SYN, 0x12 below is SYN with ACK, and 0x11 in the farewell is FIN with ACK.
  EXPECT_EQ(syn.flags, 0x02);
  EXPECT_EQ(syn.src, 0x0A000001u);
  EXPECT_EQ(syn.sport, 50123u);
  EXPECT_EQ(syn.dst, 0x7F000001u);
  EXPECT_EQ(syn.dport, 38144u);
  EXPECT_EQ(synAck.flags, 0x12);
  // A SYN uses up one sequence number, so the first data byte on either side is numbered one above
  // that side's SYN.
  EXPECT_EQ(synAck.ack, syn.seq + 1);
  EXPECT_EQ(ack.seq, syn.seq + 1);
  EXPECT_EQ(ack.ack, synAck.seq + 1);

  const Tcp in1 = tcpOf(frames[3]), out = tcpOf(frames[4]), in2 = tcpOf(frames[5]);
  EXPECT_EQ(in1.payload, Frame(kHello, kHello + 5));
  EXPECT_EQ(in1.seq, syn.seq + 1);
  EXPECT_EQ(in1.ack, synAck.seq + 1);
  EXPECT_EQ(out.sport, 38144u);
  EXPECT_EQ(out.payload, Frame(kOk, kOk + 2));
  EXPECT_EQ(out.seq, synAck.seq + 1);
  // The reply acknowledges the SYN and the five bytes of "hello".
  EXPECT_EQ(out.ack, syn.seq + 1 + 5);
  EXPECT_EQ(in2.payload, Frame(kHello, kHello + 3));
  EXPECT_EQ(in2.seq, syn.seq + 1 + 5);
  EXPECT_EQ(in2.ack, synAck.seq + 1 + 2);

  const Tcp fin = tcpOf(frames[6]), finBack = tcpOf(frames[7]);
  EXPECT_EQ(fin.flags, 0x11);
  // The host has sent 5 + 3 = 8 bytes by now, so its FIN comes right after them.
  EXPECT_EQ(fin.seq, syn.seq + 1 + 8);
  EXPECT_EQ(finBack.flags, 0x11);
  EXPECT_EQ(finBack.seq, synAck.seq + 1 + 2);
  // A FIN uses up one sequence number, just as a SYN does.
  EXPECT_EQ(finBack.ack, fin.seq + 1);
}

// An IPv6 host: every segment of its link is an IPv6 frame between its
// real ends, checksummed over the IPv6 pseudo-header, numbered as the IPv4
// link is.
TEST_F(CaptureTest, AHostOverIPv6IsRecordedAsIPv6Segments) {
  StartWith();
  uint8_t peer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  uint8_t local[16] = {};
  local[15] = 1;  // ::1
  captureHostAcceptedIPv6(peer, 40000, local, 38144);
  captureHostReceived(kHello, sizeof kHello);
  captureHostSent(kOk, sizeof kOk);
  captureHostDeparted();
  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 8u);  // handshake, two data segments, farewell
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    // 40 bytes of IPv6 header and 20 of TCP. This ends the test before the fixed offsets below
    // could read past a short frame.
    ASSERT_GE(f.size(), 60u);
    EXPECT_EQ(f[0] >> 4, 6);
    // Unlike the IPv4 total length, this field leaves out the header: the 65-byte frame with
    // "hello" must say 25.
    EXPECT_EQ(be16(f, 4), f.size() - 40) << "payload length";
    EXPECT_EQ(f[6], 6) << "next header: TCP";
    // The TCP source port, right behind the 40-byte header, tells the direction. The expected
    // addresses and destination port follow from it.
    const bool fromHost = be16(f, 40) == 40000;
    EXPECT_EQ(Frame(f.begin() + 8, f.begin() + 24),
              fromHost ? Frame(peer, peer + 16) : Frame(local, local + 16));
    EXPECT_EQ(Frame(f.begin() + 24, f.begin() + 40),
              fromHost ? Frame(local, local + 16) : Frame(peer, peer + 16));
    EXPECT_EQ(be16(f, 42), fromHost ? 38144u : 40000u);
    const uint32_t length = static_cast<uint32_t>(f.size() - 40);
    // The IPv6 pseudo-header has both 16-byte addresses, the length as a 32-bit number, added here
    // as two 16-bit words, and the next header value 6.
    const uint32_t pseudo = foldedSum(f.data() + 8, 32, 0) + (length >> 16) + (length & 0xFFFF) + 6;
    EXPECT_EQ(foldedSum(f.data() + 40, length, pseudo), 0xFFFFu) << "TCP checksum";
  }
  const Frame& syn = frames[0];
  const Frame& hello = frames[3];
  const Frame& ok = frames[4];
  // The flags are byte 13 of the TCP header, so 40 + 13 = 53. In the same way the sequence number
  // is at 44 and the acknowledgement at 48.
  EXPECT_EQ(syn[53], 0x02);
  EXPECT_EQ(Frame(hello.begin() + 60, hello.end()), Frame(kHello, kHello + sizeof kHello));
  EXPECT_EQ(be32(hello, 44), be32(syn, 44) + 1) << "the host's data follows its SYN";
  EXPECT_EQ(Frame(ok.begin() + 60, ok.end()), Frame(kOk, kOk + sizeof kOk));
  EXPECT_EQ(be32(ok, 48), be32(hello, 44) + sizeof kHello) << "acknowledges the host's bytes";
  EXPECT_EQ(frames[5][53], 0x11) << "FIN, ACK";
}

TEST_F(CaptureTest, DeviceEventsAreDatagramsWithTheStreamHeader) {
  StartWith();
  captureStreamOpened(77, CaptureStreamKind::kDaqx, 10, "DAQX SIM 1", false);
  // A write is recorded in two steps: the first call takes the bytes and its result is passed to
  // the second, whose flag says whether the write failed. False gives status 0 in the frame.
  captureStreamWriteDone(captureStreamWriting(77, kHello, sizeof kHello), false);
  captureStreamRead(77, kOk, sizeof kOk);
  captureStreamWriteDone(captureStreamWriting(77, kOk, sizeof kOk), true);
  // The close passes nothing but the handle, yet its row expects kind 1 and type 10, so the
  // capture has to remember them from the open.
  captureStreamClosed(77);
  // A failed open has no handle, so it is recorded under stream 0 with status 1.
  captureStreamOpened(0, CaptureStreamKind::kChild, 8, "Serial SIM 1", true);
  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 6u);

  struct Row {
    CaptureStreamEvent event;
    uint8_t kind, status;
    uint32_t stream;
    int32_t type;
    std::string bytes;
    // Opens, writes and closes go from the bridge's address to the library's. A read goes the
    // other way.
    bool toDevice;
  };
  const Row rows[] = {
      {CaptureStreamEvent::kOpen, 1, 0, 77, 10, "DAQX SIM 1", true},
      {CaptureStreamEvent::kWrite, 1, 0, 77, 10, "hello", true},
      {CaptureStreamEvent::kRead, 1, 0, 77, 10, "ok", false},
      {CaptureStreamEvent::kWrite, 1, 1, 77, 10, "ok", true},
      {CaptureStreamEvent::kClose, 1, 0, 77, 10, "", true},
      {CaptureStreamEvent::kOpen, 2, 1, 0, 8, "Serial SIM 1", true},
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    const Row& row = rows[i];
    EXPECT_TRUE(ipChecksumGood(f));
    EXPECT_EQ(f[9], 17);
    EXPECT_TRUE(transportChecksumGood(f));
    EXPECT_EQ(be32(f, 12), row.toDevice ? kDeviceBridgeAddress : kDeviceLibraryAddress);
    EXPECT_EQ(be32(f, 16), row.toDevice ? kDeviceLibraryAddress : kDeviceBridgeAddress);
    EXPECT_EQ(be16(f, 20), kDevicePort);
    EXPECT_EQ(be16(f, 22), kDevicePort);
    // The UDP length counts its own 8-byte header but not the IP header.
    EXPECT_EQ(be16(f, 24), f.size() - 20);
    // The stream header starts behind 20 bytes of IP and 8 bytes of UDP header.
    const size_t h = 28;
    EXPECT_EQ(f[h + kDeviceHeaderVersion], kDeviceHeaderVersionValue);
    EXPECT_EQ(f[h + kDeviceHeaderEvent], static_cast<uint8_t>(row.event));
    EXPECT_EQ(f[h + kDeviceHeaderKind], row.kind);
    EXPECT_EQ(f[h + kDeviceHeaderStatus], row.status);
    EXPECT_EQ(le32(f, h + kDeviceHeaderStream), row.stream);
    EXPECT_EQ(static_cast<int32_t>(le32(f, h + kDeviceHeaderType)), row.type);
    EXPECT_EQ(std::string(f.begin() + h + kDeviceHeaderLength, f.end()), row.bytes);
  }
}

TEST_F(CaptureTest, ALateSinkGetsTheHandshakeAndTheOpenStreamsFirst) {
  captureStart();
  captureHostAccepted(0x0A000001, 50123, 0x7F000001, 38144);
  captureHostReceived(kHello, sizeof kHello);
  captureStreamOpened(300, CaptureStreamKind::kChild, 8, "Serial SIM 1", false);
  captureStreamOpened(301, CaptureStreamKind::kChild, 3, "Drell SIM 1", false);
  // Closed before there is a sink, so the sink must be told of 300 only.
  captureStreamClosed(301);
  // Bounded poll: the writer has taken every event before the sink arrives
  // (the handshake, two opens and a close; with nothing recording, the
  // host's bytes only moved its offset on and were never queued).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (captureWrittenFrames() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop above also ends at its deadline, so the count is checked again before the test relies
  // on it.
  ASSERT_EQ(captureWrittenFrames(), 6u);
  EXPECT_FALSE(captureIsRecording());
  captureAttach(std::make_unique<MemorySink>(&record));
  // One live event after the replayed state shows whether its numbers continue those of the
  // handshake the sink was given.
  captureHostSent(kOk, sizeof kOk);
  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 5u);  // SYN, SYN-ACK, ACK, the open of 300, the data
  const Tcp syn = tcpOf(frames[0]), synAck = tcpOf(frames[1]), data = tcpOf(frames[4]);
  EXPECT_EQ(syn.flags, 0x02);
  EXPECT_EQ(synAck.ack, syn.seq + 1);
  EXPECT_EQ(data.seq, synAck.seq + 1);  // continues the late handshake
  EXPECT_EQ(data.ack, syn.seq + 1);     // the host's 5 bytes before it are behind the SYN
  EXPECT_EQ(data.payload, Frame(kOk, kOk + 2));
  EXPECT_EQ(frames[3][9], 17);
  EXPECT_EQ(le32(frames[3], 28 + kDeviceHeaderStream), 300u);
}

TEST_F(CaptureTest, AStalledWriterDropsAndCountsFramesAndNeverBlocksTheHooks) {
  {
    std::lock_guard<std::mutex> guard(record.guard);
    // Set before the sink is attached, so the very first write is held.
    record.hold = true;
  }
  CaptureLimits limits;
  limits.maxFrames = 4;
  StartWith(limits);
  captureStreamOpened(77, CaptureStreamKind::kDaqx, 10, "DAQX", false);
  {
    // The writer is inside the sink's Write with the open: everything from
    // here waits in the queue or is dropped.
    std::unique_lock<std::mutex> lock(record.guard);
    // Waits until the open has left the queue. If it were still queued, it would take one of the
    // four places and a fifth read would be dropped.
    ASSERT_TRUE(record.changed.wait_for(lock, std::chrono::seconds(20),
                                        [this] { return record.waiting > 0; }));
  }
  constexpr int kReads = 100;
  // Capturing covers the stop as well, since the last line with the total is written at the end.
  testing::internal::CaptureStderr();
  for (int i = 0; i < kReads; ++i) {
    // The loop number is the data byte, so the frames that survive show which reads were kept.
    const uint8_t byte = static_cast<uint8_t>(i);
    captureStreamRead(77, &byte, 1);  // returns while the writer is held
  }
  // Four reads fit the queue and the other 96 are dropped, the newest ones rather than the oldest.
  EXPECT_EQ(captureDroppedFrames(), static_cast<uint64_t>(kReads - 4));
  {
    std::lock_guard<std::mutex> guard(record.guard);
    record.hold = false;
  }
  // Notifying after the lock is released loses no wake-up, because hold was changed under the lock
  // that the waiting predicate reads it with.
  record.changed.notify_all();
  const std::vector<Frame> frames = Stop();
  const std::string traced = testing::internal::GetCapturedStderr();
  ASSERT_EQ(frames.size(), 5u);  // the open and the four queued reads
  for (int i = 0; i < 4; ++i) {
    // The last byte of a frame is the single data byte of its read. Frame 0 is the open, hence the
    // 1 + i.
    EXPECT_EQ(frames[1 + i].back(), i);  // the first ones, in order
  }
  // The stop writes out what was queued and drops nothing further.
  EXPECT_EQ(captureDroppedFrames(), static_cast<uint64_t>(kReads - 4));
  // Traced at once and then at most once a second; the last line, at the
  // end, gives the total. The lines' counts add up to it.
  const std::regex line("The capture dropped ([0-9]+) frames?: it could not keep up "
                        "\\(([0-9]+) since it started\\)\\.");
  uint64_t sum = 0;
  std::string total;
  for (auto it = std::sregex_iterator(traced.begin(), traced.end(), line);
       it != std::sregex_iterator(); ++it) {
    // The first group is what was dropped since the line before, the second the running total, so
    // only the second is kept from the last line.
    sum += std::stoull((*it)[1].str());
    total = (*it)[2].str();
  }
  EXPECT_EQ(sum, static_cast<uint64_t>(kReads - 4)) << traced;
  EXPECT_EQ(total, std::to_string(kReads - 4)) << traced;
}

// ---- The device library's streams, tapped while the capture runs ------------

struct Delivered {
  std::vector<uint8_t> bytes;
  uintptr_t context = 0;
};
// A global because the library's callback is a plain function pointer. It holds just the latest
// delivery, since a new one replaces it.
Delivered lastDelivered;

int32_t rememberRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  lastDelivered = Delivered{std::vector<uint8_t>(bytes, bytes + count), context};
  return 0;
}

class CaptureDevlibTest : public CaptureTest {
 protected:
  void SetUp() override { fakeDevlibStart(); }
  // Replaces the base class's TearDown, so it has to stop the capture itself, and does so while
  // the fake library's table is still installed.
  void TearDown() override {
    captureStop();
    devlibInstallTable(nullptr);
  }
};

TEST_F(CaptureDevlibTest, WithoutACaptureStreamsOpenWithTheOpenersOwnCallback) {
  const XelbHandle stream =
      devlibOpenDeviceStream(mgrLibraryHandle.load(), "SerialDev#A", rememberRead, 3, 0x42);
  ASSERT_NE(stream, 0u);
  // Finding the stream by 0x42 also shows that the opener's context reached the library unchanged.
  const FakeStream* opened = fakeStreamByContext(0x42);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->callback, &rememberRead);
  // The device type is needed only for recording, so without a capture the library is not asked
  // for it.
  EXPECT_EQ(fakeCallCount("typeFromName SerialDev#A"), 0);
  devlibCloseDeviceStream(stream);
}

TEST_F(CaptureDevlibTest, EveryStreamEventIsRecordedAndTheOpenerGetsItsOwnContext) {
  StartWith();
  const XelbHandle child =
      devlibOpenDeviceStream(mgrLibraryHandle.load(), "SerialDev#A", rememberRead, 3, 0x42);
  ASSERT_NE(child, 0u);
  ASSERT_EQ(fakeDevlib().streams.size(), 1u);
  const FakeStream opened = fakeDevlib().streams.front();
  // While recording, the library gets the capture's own callback, which must pass the bytes on
  // with the opener's context and hand back the opener's result.
  EXPECT_NE(opened.callback, &rememberRead);  // the tap
  const std::vector<uint8_t> echo = {'a', 'b', 'c'};
  EXPECT_EQ(fakeStreamDeliver(opened, echo), 0);
  EXPECT_EQ(lastDelivered.bytes, echo);
  EXPECT_EQ(lastDelivered.context, 0x42u);
  EXPECT_EQ(devlibWriteDeviceStream(child, kHello, sizeof kHello), 0);
  // Makes the fake library refuse the next write. The caller must see the 5 itself, while the
  // frame carries only status 1.
  fakeDevlib().writeResult = 5;
  EXPECT_EQ(devlibWriteDeviceStream(child, kOk, sizeof kOk), 5);
  // The tap counts the stream's reads; the refused write is not its bytes.
  bool counted = false;
  for (const CounterStream& entry : counterStreams()) {
    if (entry.handle == child) {
      counted = true;
      EXPECT_EQ(entry.name, "SerialDev#A");
      EXPECT_EQ(entry.deviceType, 8);
      EXPECT_EQ(entry.bytesRead, echo.size());
      EXPECT_EQ(entry.reads, 1u);
      // Still 5 and not 7: the two refused bytes of "ok" are recorded as a frame but not counted.
      EXPECT_EQ(entry.bytesWritten, sizeof kHello);
      EXPECT_EQ(entry.writes, 1u);
    }
  }
  // Without this, a stream absent from the list would skip the checks in the loop and the test
  // would pass.
  EXPECT_TRUE(counted);
  devlibCloseDeviceStream(child);
  fakeDevlib().failures.insert(kFailDaqxStream);
  EXPECT_EQ(devlibOpenDeviceStream(mgrLibraryHandle.load(), "DAQX#1", rememberRead, 4, 7), 0u);

  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 6u);
  struct Row {
    CaptureStreamEvent event;
    uint8_t kind, status;
    uint32_t stream;
    int32_t type;
    std::string bytes;
  };
  const Row rows[] = {
      {CaptureStreamEvent::kOpen, 2, 0, child, 8, "SerialDev#A"},
      {CaptureStreamEvent::kRead, 2, 0, child, 8, "abc"},
      {CaptureStreamEvent::kWrite, 2, 0, child, 8, "hello"},
      {CaptureStreamEvent::kWrite, 2, 1, child, 8, "ok"},
      {CaptureStreamEvent::kClose, 2, 0, child, 8, ""},
      {CaptureStreamEvent::kOpen, 1, 1, 0, 10, "DAQX#1"},
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    const size_t h = 28;
    EXPECT_EQ(f[h + kDeviceHeaderEvent], static_cast<uint8_t>(rows[i].event));
    EXPECT_EQ(f[h + kDeviceHeaderKind], rows[i].kind);
    EXPECT_EQ(f[h + kDeviceHeaderStatus], rows[i].status);
    EXPECT_EQ(le32(f, h + kDeviceHeaderStream), rows[i].stream);
    EXPECT_EQ(static_cast<int32_t>(le32(f, h + kDeviceHeaderType)), rows[i].type);
    EXPECT_EQ(std::string(f.begin() + h + kDeviceHeaderLength, f.end()), rows[i].bytes);
  }
}

TEST_F(CaptureDevlibTest, AnAnswerThatArrivesDuringTheWriteComesAfterIt) {
  StartWith();
  const XelbHandle child =
      devlibOpenDeviceStream(mgrLibraryHandle.load(), "SerialDev#A", rememberRead, 3, 0x42);
  ASSERT_NE(child, 0u);
  const FakeStream opened = fakeDevlib().streams.front();
  // The device answers on the library's side before the write returns, and
  // the library then reports the write as refused.
  fakeDevlib().onCall = [opened](const std::string& call) {
    // A prefix test: the answer is delivered from inside the library's write call, before its
    // result is known.
    if (call.rfind("write ", 0) == 0) fakeStreamDeliver(opened, {'e'});
  };
  fakeDevlib().writeResult = 1;
  EXPECT_EQ(devlibWriteDeviceStream(child, kHello, sizeof kHello), 1);
  fakeDevlib().onCall = nullptr;

  const std::vector<Frame> frames = Stop();
  ASSERT_EQ(frames.size(), 3u);
  const size_t h = 28;
  // The write must hold its place ahead of the answer, although its status is settled only when
  // the library returns.
  EXPECT_EQ(frames[1][h + kDeviceHeaderEvent], static_cast<uint8_t>(CaptureStreamEvent::kWrite));
  EXPECT_EQ(frames[1][h + kDeviceHeaderStatus], 1);
  EXPECT_EQ(std::string(frames[1].begin() + h + kDeviceHeaderLength, frames[1].end()), "hello");
  EXPECT_EQ(frames[2][h + kDeviceHeaderEvent], static_cast<uint8_t>(CaptureStreamEvent::kRead));
  EXPECT_EQ(std::string(frames[2].begin() + h + kDeviceHeaderLength, frames[2].end()), "e");
}

TEST_F(CaptureDevlibTest, AReadBeforeTheOpenReturnsIsRecordedAfterTheOpenUnderTheStream) {
  StartWith();
  // The library's data starts at once: two reads reach the tap while the
  // open is still running, before its handle is known.
  fakeDevlib().onCall = [](const std::string& call) {
    if (call.rfind("openStream DAQX#1", 0) != 0) return;
    // Relies on the fake adding the stream to its list before it reports the call.
    const FakeStream opening = fakeDevlib().streams.back();
    fakeStreamDeliver(opening, {'d', '1'});
    fakeStreamDeliver(opening, {'d', '2'});
  };
  const XelbHandle daqx =
      devlibOpenDeviceStream(mgrLibraryHandle.load(), "DAQX#1", rememberRead, 4, 7);
  fakeDevlib().onCall = nullptr;
  ASSERT_NE(daqx, 0u);
  EXPECT_EQ(lastDelivered.bytes, std::vector<uint8_t>({'d', '2'}));  // the opener had them
  EXPECT_EQ(lastDelivered.context, 7u);
  const std::vector<uint8_t> later = {'d', '3'};
  // A third read after the open has returned, so both ways of recording a read appear in one
  // stream.
  fakeStreamDeliver(fakeDevlib().streams.back(), later);
  bool counted = false;
  for (const CounterStream& entry : counterStreams()) {
    if (entry.handle == daqx) {
      counted = true;
      EXPECT_EQ(entry.reads, 3u);
      // Three reads of two bytes, including the two that came before the handle was known.
      EXPECT_EQ(entry.bytesRead, 6u);
    }
  }
  EXPECT_TRUE(counted);
  devlibCloseDeviceStream(daqx);

  const std::vector<Frame> frames = Stop();
  const size_t h = 28;
  const struct {
    CaptureStreamEvent event;
    std::string bytes;
  } rows[] = {{CaptureStreamEvent::kOpen, "DAQX#1"},
              {CaptureStreamEvent::kRead, "d1"},
              {CaptureStreamEvent::kRead, "d2"},
              {CaptureStreamEvent::kRead, "d3"},
              {CaptureStreamEvent::kClose, ""}};
  ASSERT_EQ(frames.size(), std::size(rows));
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i][h + kDeviceHeaderEvent], static_cast<uint8_t>(rows[i].event));
    // The early reads must carry the handle too, which is possible only if they are kept back
    // until the open returns it.
    EXPECT_EQ(le32(frames[i], h + kDeviceHeaderStream), daqx);
    EXPECT_EQ(std::string(frames[i].begin() + h + kDeviceHeaderLength, frames[i].end()),
              rows[i].bytes);
  }
}

// ---- The pcap file ----------------------------------------------------------

std::vector<Frame> readPcap(const std::string& path, int* linkType) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* file = pcap_open_offline(path.c_str(), error);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns nothing.
  // The early return below takes its place and leaves linkType untouched.
  EXPECT_NE(file, nullptr) << error;
  std::vector<Frame> frames;
  if (file == nullptr) return frames;
  *linkType = pcap_datalink(file);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // Anything but 1 ends the loop, a read error as well as the end of the file, so a damaged file
  // shows up as missing frames.
  while (pcap_next_ex(file, &header, &data) == 1) {
    // Copied because libpcap may reuse the packet's buffer at the next call.
    frames.emplace_back(data, data + header->caplen);
  }
  pcap_close(file);
  return frames;
}

std::string tempFolder() {
  // A writable array, since mkdtemp puts the made name into it. On failure the function returns an
  // empty string, which callers check.
  char pattern[] = "/tmp/capture_test.XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

TEST(CaptureFile, RotatesToDotOneAtTheBoundAndTheNewFileStartsWithTheState) {
  const std::string folder = tempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/both.pcap";
  std::string error;
  auto sink = captureOpenFileSink(path, 4000, &error);
  ASSERT_NE(sink, nullptr) << error;
  captureStart();
  captureAttach(std::move(sink));
  captureHostAccepted(0x7F000001, 40000, 0x7F000001, 38144);
  captureStreamOpened(77, CaptureStreamKind::kDaqx, 10, "DAQX SIM 1", false);
  const std::vector<uint8_t> block(500, 0x41);
  constexpr int kBlocks = 20;  // 20 x (500 + 40 + 16) bytes: two rotations
  for (int i = 0; i < kBlocks; ++i) {
    captureHostReceived(block.data(), block.size());
  }
  // The files are read only after the stop, when the writer is done with them.
  captureStop();

  int linkType = 0;
  const std::vector<Frame> older = readPcap(path + ".1", &linkType);
  EXPECT_EQ(linkType, DLT_RAW);
  const std::vector<Frame> newer = readPcap(path, &linkType);
  EXPECT_EQ(linkType, DLT_RAW);
  // Each file holds the bound and at most one event more.
  FILE* file = std::fopen((path + ".1").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 0, SEEK_END);
  const long olderSize = std::ftell(file);
  std::fclose(file);
  EXPECT_GE(olderSize, 4000);
  // A block takes 556 bytes in the file, so 600 leaves room for a single record past the bound.
  EXPECT_LT(olderSize, 4000 + 600);
  // The newest file starts as a reader needs it: the handshake, the open,
  // then data that continues the handshake's numbers.
  ASSERT_GE(newer.size(), 5u);
  const Tcp syn = tcpOf(newer[0]), synAck = tcpOf(newer[1]), data = tcpOf(newer[4]);
  EXPECT_EQ(syn.flags, 0x02);
  EXPECT_EQ(synAck.flags, 0x12);
  EXPECT_EQ(newer[3][9], 17);
  EXPECT_EQ(data.payload.size(), block.size());
  // The repeated SYN is not numbered as the first one was: it is placed one below the next data
  // byte, so the stream continues across the files.
  EXPECT_EQ(data.seq, syn.seq + 1);
  // Nothing lost: the data segments of the last file and the one before
  // follow each other without a gap.
  const Tcp lastOlder = tcpOf(older.back());
  // The older file's last 500 bytes must end exactly where the newer file's data begins.
  EXPECT_EQ(lastOlder.seq + block.size(), data.seq)
      << "older file's last data segment and the newer file's first";
  std::remove((path + ".1").c_str());
  std::remove(path.c_str());
  // rmdir removes only an empty folder, so the files have to go first.
  rmdir(folder.c_str());
}

TEST(CaptureFile, AFileThatCannotBeOpenedIsRefusedWithTheReason) {
  std::string error;
  auto sink = captureOpenFileSink("/nonexistent-folder/x.pcap", 0, &error);
  EXPECT_EQ(sink, nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  // lstat looks at the name itself and does not follow a link. A missing file gives 0, which
  // cannot pass for 0600.
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

std::string contentsOf(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty, so comparing with a non-empty text still fails.
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  // The mode is set explicitly because the umask would cut down what fopen creates. A failed
  // ASSERT here leaves only this helper, not the calling test.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(CaptureFile, NewFilesAndRotatedFilesAreTheUsersAlone) {
  const std::string folder = tempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/own.pcap";
  const mode_t oldMask = umask(022);  // a usual umask would make them 0644
  std::string error;
  auto sink = captureOpenFileSink(path, 1000, &error);
  // The mask belongs to the whole process, so it is put back before the assertion can leave the
  // test.
  umask(oldMask);
  ASSERT_NE(sink, nullptr) << error;
  EXPECT_EQ(modeOf(path), 0600u);
  captureStart();
  captureAttach(std::move(sink));
  captureHostAccepted(0x7F000001, 40000, 0x7F000001, 38144);
  // With its headers a block takes 656 bytes in the file, so the second one passes the bound of
  // 1000 and four are enough to rotate.
  const std::vector<uint8_t> block(600, 0x42);
  for (int i = 0; i < 4; ++i) {
    captureHostReceived(block.data(), block.size());
  }
  captureStop();
  EXPECT_EQ(modeOf(path + ".1"), 0600u) << "the rotated file";
  EXPECT_EQ(modeOf(path), 0600u) << "the file begun at the rotation";
  std::remove((path + ".1").c_str());
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

// What a shared folder may hold at the capture's name: each is refused with
// a reason that names no path, and the file behind it keeps its contents.
TEST(CaptureFile, ALinkOrAnotherUsersFileAtTheNameIsRefusedAndLeftAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making another user's file needs root (chown)";
  }
  const std::string folder = tempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string victim = folder + "/victim.log";
  const std::string kept = "the other user's data\n";
  struct Case {
    const char* what;
    // Puts the obstacle at the path the capture is about to open. The lambdas capture by
    // reference, so folder, victim and kept must outlive the list.
    std::function<void(const std::string&)> plant;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to another user's file",
       [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); },
       "symbolic link"},
      {"a dangling link", [&](const std::string& at) {
         // The target does not exist, so opening through the link could create it. The access
         // check below looks for that.
         ASSERT_EQ(symlink((folder + "/not-yet").c_str(), at.c_str()), 0);
       }, "symbolic link"},
      {"another user's 0666 file", [&](const std::string& at) {
         writeFile(at, kept, 0666);
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       }, "another user (uid 65534)"},
      {"a hard link to another user's file",
       [&](const std::string& at) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); },
       "another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, since the end of the loop removes it.
    writeFile(victim, kept, 0666);
    ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
    const std::string path = folder + "/capture.pcap";
    c.plant(path);
    std::string error;
    auto sink = captureOpenFileSink(path, 0, &error);
    EXPECT_EQ(sink, nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find(path), std::string::npos) << "the caller names the path: " << error;
    EXPECT_EQ(contentsOf(victim), kept);
    EXPECT_EQ(access((folder + "/not-yet").c_str(), F_OK), -1) << "made through the link";
    std::string checkError;
    // The check made without opening a sink must come to the same answer.
    EXPECT_FALSE(captureFileLooksWritable(path, &checkError));
    // Removes the name itself: for a link, its target stays.
    std::remove(path.c_str());
    std::remove(victim.c_str());
  }
  rmdir(folder.c_str());
}

// A reader that takes nothing: a named pipe whose only reader never reads,
// filled to the brim before the capture writes to it. The stop ends within
// its bound all the same, and says the capture to it stopped.
TEST(CaptureFile, StopEndsWhileAPipesReaderTakesNothing) {
  const std::string folder = tempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/stalled.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opened before the writing end, because a non-blocking open for writing fails while a pipe has
  // no reader.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::vector<char> junk(4096, '#');
  // The descriptor does not block, so write returns -1 once the pipe is full, and that ends the
  // loop.
  while (write(filler, junk.data(), junk.size()) > 0) {
  }
  std::string error;
  auto sink = captureOpenFileSink(path, 0, &error);
  ASSERT_NE(sink, nullptr) << error;
  captureStart();
  captureAttach(std::move(sink));
  captureHostAccepted(0x7F000001, 40000, 0x7F000001, 38144);
  const std::vector<uint8_t> block(8000, 0x43);
  for (int i = 0; i < 20; ++i) {
    captureHostReceived(block.data(), block.size());
  }
  // Runs on its own thread so that the test can give up waiting for a stop that hangs.
  auto stopped = std::async(std::launch::async, [] { captureStop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    // The future's destructor waits for its task, so a hanging stop would also hang the failing
    // assertion below. With no reader left, the writer's write fails instead of waiting.
    close(reader);  // lets the writer fail, so the process can end
  }
  ASSERT_TRUE(ended) << "captureStop waited for a reader that never reads";
  // A new run records again, into a reader that reads.
  MemoryRecord record;
  captureStart();
  captureAttach(std::make_unique<MemorySink>(&record));
  captureHostAccepted(0x7F000001, 40001, 0x7F000001, 38144);
  captureStop();
  {
    std::lock_guard<std::mutex> guard(record.guard);
    // SYN, SYN-ACK and ACK only: the host never departed, so there is no farewell, and nothing of
    // the stalled run may appear here.
    EXPECT_EQ(record.frames.size(), 3u) << "the next run's handshake";
  }
  close(filler);
  close(reader);
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

}  // namespace
