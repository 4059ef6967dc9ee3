// The capture reader against frames made by the capture's own frame builder
// and files written by the capture's own pcap sink, and hand-made IPv6 and
// broken frames.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "record/capture.h"
#include "record/captureframes.h"
#include "device/sim/capturereader.h"

namespace {

using capturefile::Bytes;

// Both ends share the loopback address, so only the ports tell host from bridge in the IPv4
// frames.
constexpr uint32_t kHost = 0x7F000001, kBridge = 0x7F000001;
constexpr uint16_t kHostPort = 40000, kBridgePort = 39999;
// The start sequence numbers of the two directions lie far apart, so a mix-up between them would
// show up as a huge gap.
constexpr uint32_t kClient = 0x10000000, kServer = 0x20000000;

// The terminating zero is left out: "SIX" gives exactly three bytes, and the sequence arithmetic
// below counts on that.
Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// Builds the header that precedes the payload in a device datagram. Bytes not set here stay zero.
Bytes deviceHead(uint8_t event, uint8_t kind, bool refused, uint32_t stream, int32_t type) {
  Bytes head(kDeviceHeaderLength, 0);
  head[kDeviceHeaderVersion] = kDeviceHeaderVersionValue;
  head[kDeviceHeaderEvent] = event;
  head[kDeviceHeaderKind] = kind;
  head[kDeviceHeaderStatus] = refused ? 1 : 0;
  // Both numbers go in lowest byte first, unlike the TCP fields in ipv6Tcp: stream 4102 is 0x1006
  // and becomes 06 10 00 00. The type is cast to unsigned before the shift so that a negative one
  // would keep its bit pattern.
  for (int i = 0; i < 4; ++i) {
    head[kDeviceHeaderStream + i] = static_cast<uint8_t>(stream >> (8 * i));
    head[kDeviceHeaderType + i] = static_cast<uint8_t>(static_cast<uint32_t>(type) >> (8 * i));
  }
  return head;
}

// A session as the capture writes it: handshake, data both ways (the
// second piece from the host after bytes the capture dropped), FIN; and a
// device open, write and read between.
std::vector<Bytes> sessionFrames() {
  // The sequence numbers are worked out by hand and must be kept in step with the text lengths. A
  // SYN or FIN takes one number, so REQUEST (7 bytes) covers kClient + 1 to kClient + 7 and the
  // bridge acknowledges kClient + 8. The order matters too: the tests rely on the device frames
  // being the fifth and sixth of ten.
  CaptureFrameBuilder b;
  std::vector<Bytes> f;
  const Bytes request = text("REQUEST"), answer = text("ANSWER"), later = text("LATER");
  f.push_back(b.Tcp(kHost, kHostPort, kBridge, kBridgePort, kClient, 0, kTcpSyn, nullptr, 0));
  f.push_back(b.Tcp(kBridge, kBridgePort, kHost, kHostPort, kServer, kClient + 1,
                    kTcpSyn | kTcpAck, nullptr, 0));
  f.push_back(b.Tcp(kHost, kHostPort, kBridge, kBridgePort, kClient + 1, kServer + 1, kTcpAck,
                    nullptr, 0));
  f.push_back(b.Tcp(kHost, kHostPort, kBridge, kBridgePort, kClient + 1, kServer + 1,
                    kTcpPsh | kTcpAck, request.data(), request.size()));
  const Bytes open = deviceHead(1, 2, false, 4102, 8), name = text("Serial SIM 1");
  f.push_back(b.Udp(kDeviceBridgeAddress, kDeviceLibraryAddress, kDevicePort, open.data(),
                    open.size(), name.data(), name.size()));
  // Marked refused while the open before it is not, so the status byte is read both ways. It
  // carries the same bytes as the host's request, which must still end up in the device list and
  // not among the host's segments.
  const Bytes write = deviceHead(3, 2, true, 4102, 8);
  f.push_back(b.Udp(kDeviceBridgeAddress, kDeviceLibraryAddress, kDevicePort, write.data(),
                    write.size(), request.data(), request.size()));
  f.push_back(b.Tcp(kBridge, kBridgePort, kHost, kHostPort, kServer + 1, kClient + 8,
                    kTcpPsh | kTcpAck, answer.data(), answer.size()));
  // 3 bytes from the host never made it into the capture.
  f.push_back(b.Tcp(kHost, kHostPort, kBridge, kBridgePort, kClient + 1 + 7 + 3, kServer + 7,
                    kTcpPsh | kTcpAck, later.data(), later.size()));
  // LATER starts at kClient + 11 and has 5 bytes, so the FIN sits at kClient + 16 and its
  // acknowledgement is kClient + 17.
  f.push_back(b.Tcp(kHost, kHostPort, kBridge, kBridgePort, kClient + 16, kServer + 7,
                    kTcpFin | kTcpAck, nullptr, 0));
  f.push_back(b.Tcp(kBridge, kBridgePort, kHost, kHostPort, kServer + 7, kClient + 17,
                    kTcpFin | kTcpAck, nullptr, 0));
  return f;
}

// The expectations for sessionFrames, shared by the direct parse and the file round trip. Time
// stamps are left to the callers because each feeds its own. The ASSERT on each size leaves this
// function before a missing element is indexed.
void checkSession(const capturefile::Recording& r) {
  ASSERT_EQ(r.hosts.size(), 1u);
  const capturefile::HostConversation& c = r.hosts[0];
  EXPECT_EQ(c.host, "127.0.0.1:40000");
  EXPECT_EQ(c.bridge, "127.0.0.1:39999");
  EXPECT_TRUE(c.departed);
  // The host's bytes were expected to go on at kClient + 8 but LATER starts at kClient + 11. The
  // hole is counted, and LATER still becomes a segment of its own.
  EXPECT_EQ(c.gapBytes, 3u);
  ASSERT_EQ(c.segments.size(), 3u);
  EXPECT_TRUE(c.segments[0].fromHost);
  EXPECT_EQ(c.segments[0].bytes, text("REQUEST"));
  EXPECT_FALSE(c.segments[1].fromHost);
  EXPECT_EQ(c.segments[1].bytes, text("ANSWER"));
  EXPECT_TRUE(c.segments[2].fromHost);
  EXPECT_EQ(c.segments[2].bytes, text("LATER"));
  ASSERT_EQ(r.device.size(), 2u);
  EXPECT_EQ(r.device[0].event, 1);
  EXPECT_EQ(r.device[0].kind, 2);
  EXPECT_EQ(r.device[0].stream, 4102u);
  EXPECT_EQ(r.device[0].deviceType, 8);
  EXPECT_FALSE(r.device[0].refused);
  EXPECT_EQ(r.device[0].bytes, text("Serial SIM 1"));
  EXPECT_EQ(r.device[1].event, 3);
  EXPECT_TRUE(r.device[1].refused);
  EXPECT_EQ(r.device[1].bytes, text("REQUEST"));
}

TEST(CaptureReader, FramesOfTheCaptureParseIntoBothConversations) {
  capturefile::Recording r;
  capturefile::FrameParser parser(&r);
  // Each frame gets the next microsecond, so a time identifies a frame: the device write is the
  // sixth, hence 1000 + 5 = 1005 below.
  int64_t micros = 1000;
  for (const Bytes& frame : sessionFrames()) {
    std::string error;
    ASSERT_TRUE(parser.Frame(micros++, frame.data(), frame.size(), &error)) << error;
  }
  checkSession(r);
  EXPECT_EQ(r.device[1].micros, 1005);
}

// A file written by the capture's own sink reads back the same.
TEST(CaptureReader, AFileOfTheCaptureSinkReadsBack) {
  // The process id keeps test processes running at the same time from writing to one another's
  // file.
  const std::string path = testing::TempDir() + "reader-" + std::to_string(getpid()) + ".pcap";
  std::string error;
  {
    // The sink goes out of scope with this block, before the path is opened for reading.
    auto sink = captureOpenFileSink(path, 0, &error);
    ASSERT_NE(sink, nullptr) << error;
    int32_t micros = 0;
    for (const Bytes& frame : sessionFrames()) {
      ASSERT_TRUE(sink->Write(1700000000, micros++, frame.data(), frame.size()));
    }
  }
  capturefile::Recording r;
  ASSERT_TRUE(capturefile::readRecording(path, &r, &error)) << error;
  checkSession(r);
  // The file keeps seconds and microseconds apart and the reader joins them into one count. The
  // device open is the fifth frame, so its microseconds are 4. The LL suffix is needed because the
  // product does not fit in 32 bits.
  EXPECT_EQ(r.device[0].micros, 1700000000LL * 1000000 + 4);

  // Cut inside the last frame: the reader says which frame is short.
  std::ifstream in(path, std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last frame is a bare FIN of 40 bytes, so taking 10 off leaves its record header whole and
  // its data short. The temporary stream closes at the end of this statement, which puts the
  // shortened file on disk before it is read again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 10);
  EXPECT_FALSE(capturefile::readRecording(path, &r, &error));
  // rfind with position 0 tests for a prefix, so the rest of the pcap library's wording may
  // differ. Frames are counted from 1 here: the tenth is the last.
  EXPECT_EQ(error.rfind("frame 10: truncated dump file", 0), 0u) << error;
  std::remove(path.c_str());
}

// The file holds a pcap header and no packets, so the refusal can only come from the link type,
// not from a frame that fails to parse.
TEST(CaptureReader, AnotherLinkTypeIsRefused) {
  const std::string path = testing::TempDir() + "ether-" + std::to_string(getpid()) + ".pcap";
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  // Closing the dumper flushes the header to the file, so it must come before the read.
  pcap_dump_close(dumper);
  pcap_close(dead);
  capturefile::Recording r;
  std::string error;
  EXPECT_FALSE(capturefile::readRecording(path, &r, &error));
  EXPECT_EQ(error, "link type 1 (EN10MB), not raw IP as the program writes");
  std::remove(path.c_str());
}

// An IPv6 host conversation (as the capture writes IPv6 hosts): 40-byte
// header, then the TCP segment.
Bytes ipv6Tcp(bool fromHost, uint32_t seq, uint8_t flags, const Bytes& payload) {
  Bytes f(40 + 20 + payload.size(), 0);
  // The high four bits hold the IP version, 6. The length in bytes 4 and 5 counts only what
  // follows the 40-byte header: 20 + 3 = 23 for "SIX".
  f[0] = 0x60;
  f[4] = static_cast<uint8_t>((20 + payload.size()) >> 8);
  f[5] = static_cast<uint8_t>(20 + payload.size());
  f[6] = kProtoTcp;
  f[7] = 64;
  f[8 + 15] = fromHost ? 1 : 2;   // ::1 the host, ::2 the bridge
  f[24 + 15] = fromHost ? 2 : 1;
  const uint16_t source = fromHost ? kHostPort : kBridgePort;
  const uint16_t destination = fromHost ? kBridgePort : kHostPort;
  f[40] = static_cast<uint8_t>(source >> 8);
  f[41] = static_cast<uint8_t>(source);
  f[42] = static_cast<uint8_t>(destination >> 8);
  f[43] = static_cast<uint8_t>(destination);
  // Network order, highest byte first. The acknowledgement number and the checksum after it stay
  // zero, and the frames are still expected to parse.
  for (int i = 0; i < 4; ++i) f[44 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  // The TCP header length in 32-bit words, held in the high four bits: 5 words are 20 bytes, so
  // the payload starts at 40 + 20 = 60.
  f[52] = 5 << 4;
  f[53] = flags;
  std::copy(payload.begin(), payload.end(), f.begin() + 60);
  return f;
}

TEST(CaptureReader, IPv6HostConversationsAreRead) {
  capturefile::Recording r;
  capturefile::FrameParser parser(&r);
  const std::vector<Bytes> frames = {
      ipv6Tcp(true, kClient, kTcpSyn, {}),
      ipv6Tcp(false, kServer, kTcpSyn | kTcpAck, {}),
      ipv6Tcp(true, kClient + 1, kTcpPsh | kTcpAck, text("SIX")),
      ipv6Tcp(false, kServer + 1, kTcpPsh | kTcpAck, text("BACK")),
  };
  for (const Bytes& frame : frames) {
    std::string error;
    ASSERT_TRUE(parser.Frame(0, frame.data(), frame.size(), &error)) << error;
  }
  ASSERT_EQ(r.hosts.size(), 1u);
  EXPECT_EQ(r.hosts[0].host, "[0:0:0:0:0:0:0:1]:40000");
  EXPECT_EQ(r.hosts[0].bridge, "[0:0:0:0:0:0:0:2]:39999");
  ASSERT_EQ(r.hosts[0].segments.size(), 2u);
  EXPECT_EQ(r.hosts[0].segments[0].bytes, text("SIX"));
  EXPECT_FALSE(r.hosts[0].segments[1].fromHost);
  EXPECT_EQ(r.hosts[0].segments[1].bytes, text("BACK"));
  // The data starts one past each SYN's number, so nothing counts as missing.
  EXPECT_EQ(r.hosts[0].gapBytes, 0u);
}

TEST(CaptureReader, BrokenFramesAreNamed) {
  CaptureFrameBuilder b;
  const Bytes good = deviceHead(4, 1, false, 1, 10);
  Bytes wrongVersion = b.Udp(kDeviceBridgeAddress, kDeviceLibraryAddress, kDevicePort,
                             good.data(), good.size(), nullptr, 0);
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so the index lands in the device
  // header. Patching the finished frame leaves its lengths correct, and only the one field is
  // wrong.
  wrongVersion[28 + kDeviceHeaderVersion] = 2;
  Bytes wrongEvent = b.Udp(kDeviceBridgeAddress, kDeviceLibraryAddress, kDevicePort, good.data(),
                           good.size(), nullptr, 0);
  wrongEvent[28 + kDeviceHeaderEvent] = 9;
  const Bytes whole = b.Tcp(kHost, kHostPort, kBridge, kBridgePort, 1, 0, kTcpSyn, nullptr, 0);
  const Bytes cut(whole.begin(), whole.end() - 4);
  // The first four bits read as version 1.
  const Bytes notIp = {0x12, 0x34};
  const struct {
    const char* name;
    Bytes frame;
    std::string error;
  } cases[] = {
      {"version", wrongVersion, "a device datagram of version 2 (this reader knows version 1)"},
      {"event", wrongEvent, "a device datagram with event 9"},
      {"cut", cut, "a frame cut short (its IP header says 40 bytes, 36 were captured)"},
      {"not IP", notIp, "a frame that is neither IPv4 nor IPv6"},
  };
  for (const auto& c : cases) {
    // A new recording and parser for each case, so no state passes from one broken frame to the
    // next.
    capturefile::Recording r;
    capturefile::FrameParser parser(&r);
    std::string error;
    EXPECT_FALSE(parser.Frame(0, c.frame.data(), c.frame.size(), &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
