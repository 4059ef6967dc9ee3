// The framer against a reference framer written here from the framing rules,
// one byte at a time: over seeded random streams (valid packets of every
// length, noise, bad lengths, INITs aligned and misaligned, near-INITs),
// queued in chunks of varying size with passes run between chunks, both
// must leave the same dumps, state, finished packet, queued bytes, counters
// and discarded count after every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "record/counters.h"
#include "hostlink/hostconnection.h"
#include "protocol/discarded.h"
#include "protocol/framer.h"
#include "protocol/limited.h"
#include "protocol_fixture.h"

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kInitLength = 25;
constexpr uint32_t kBytesPerPass = 500;
constexpr size_t kQueueCapacity = 9999;  // the host byte queue
constexpr size_t kStreamBytes = 20000;   // per stream; the queue wraps twice

struct Dump {
  std::string label;
  Bytes bytes;
  bool operator==(const Dump& other) const {
    return label == other.label && bytes == other.bytes;
  }
};

// What a pass left behind, compared between the two framers.
struct PassRecord {
  std::vector<Dump> dumps;  // in order
  int state = 0;
  Bytes packet;             // the finished packet while state is 2
  Bytes queued;             // the host byte queue, oldest first
  uint64_t packetsIn = 0;   // counters added by the pass
  uint64_t inits = 0;
  uint64_t badChecksums = 0;
  uint64_t misframedBytes = 0;
  uint64_t discarded = 0;   // bytes the pass added to the discarded count

  bool operator==(const PassRecord& o) const {
    return dumps == o.dumps && state == o.state && packet == o.packet && queued == o.queued &&
           packetsIn == o.packetsIn && inits == o.inits && badChecksums == o.badChecksums &&
           misframedBytes == o.misframedBytes && discarded == o.discarded;
  }
};

std::string hex(const Bytes& bytes) {
  std::string out;
  char text[4];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof text, " %02x", b);
    out += text;
  }
  return out;
}

void PrintTo(const PassRecord& r, std::ostream* os) {
  *os << "\n  state " << r.state << ", packet" << hex(r.packet) << "\n  queued "
      << r.queued.size() << " bytes:" << hex(Bytes(r.queued.begin(),
                                                   r.queued.begin() + static_cast<long>(std::min<size_t>(r.queued.size(), 30))))
      << "\n  packetsIn " << r.packetsIn << ", inits " << r.inits << ", badChecksums "
      << r.badChecksums << ", misframed " << r.misframedBytes << ", discarded " << r.discarded
      << "\n  dumps:";
  for (const Dump& d : r.dumps) *os << "\n    " << d.label << ":" << hex(d.bytes);
}

// ---- The reference: the framing pass, byte by byte ------------------------

// The checksum rule: bytes 0..2, and the payload while length - 4 (16-bit)
// is at most 249.
uint8_t ruleChecksum(const uint8_t* packet) {
  unsigned sum = packet[0] + packet[1] + packet[2];
  const uint16_t payload = static_cast<uint16_t>(packet[1] - 4);
  if (payload <= 249) {
    for (unsigned i = 0; i < payload; ++i) sum += packet[kHeader + i];
  }
  return static_cast<uint8_t>(sum);
}

class ReferenceFramer {
 public:
  explicit ReferenceFramer(const Bytes& syncPattern) : pattern(syncPattern) {}

  void queue(const Bytes& bytes) { queued.insert(queued.end(), bytes.begin(), bytes.end()); }

  // The dispatcher is done with the finished packet.
  void consume() { state = 1; }

  PassRecord poll() {
    PassRecord r;
    uint32_t taken = 0;
    bool finished = false;
    while (!queued.empty() && taken < kBytesPerPass && !finished) {
      const uint8_t byte = queued.front();
      queued.pop_front();
      ++taken;
      if (detectInit(byte)) {
        if (accumulated > 0) {
          r.dumps.push_back({"PRE_INIT", Bytes(packet, packet + accumulated)});
          // Only what came before the INIT's own first 24 bytes is lost.
          if (accumulated > kInitLength - 1) r.discarded += accumulated - (kInitLength - 1);
        }
        accumulated = 0;
        state = 2;
        std::copy(window.begin(), window.end(), packet);
        window.clear();
        r.dumps.push_back({"INIT", Bytes(packet, packet + kInitLength)});
        ++r.inits;
        ++r.packetsIn;
        finished = true;
        continue;
      }
      if (state == 2) {
        r.dumps.push_back({"IGNORED", {byte}});
        ++r.misframedBytes;
        ++r.discarded;
        continue;
      }
      packet[accumulated++] = byte;
      if (accumulated < kHeader || accumulated < packet[1]) continue;
      if (accumulated == packet[1] && packet[3] == ruleChecksum(packet)) {
        state = 2;
        finished = true;
        ++r.packetsIn;
      } else {
        ++r.badChecksums;
        r.dumps.push_back({"BAD CHECKSUM", Bytes(packet, packet + accumulated)});
        r.discarded += accumulated;
      }
      accumulated = 0;
    }
    r.state = state;
    if (state == 2) r.packet.assign(packet, packet + packet[1]);
    r.queued.assign(queued.begin(), queued.end());
    return r;
  }

 private:
  // The window of the last 25 bytes; INIT when they are a valid request
  // ending with this byte.
  bool detectInit(uint8_t byte) {
    window.push_back(byte);
    if (window.size() > kInitLength) window.pop_front();
    if (byte != pattern.back() || window.size() < kInitLength) return false;
    uint8_t sum = byte;
    for (size_t position = 23; position >= 5; --position) {
      if (window[position] != pattern[position - 5]) return false;
      sum = static_cast<uint8_t>(sum + window[position]);
    }
    if ((window[0] & 0xE0) != 0x40 || window[1] != 25 || window[4] != 26) return false;
    sum = static_cast<uint8_t>(sum + window[1] + window[0] + window[2] + window[4]);
    return sum == window[3];
  }

  const Bytes pattern;
  std::deque<uint8_t> queued;
  std::deque<uint8_t> window;
  uint8_t packet[256] = {};
  uint16_t accumulated = 0;
  int state = 0;  // as after start-up
};

// ---- Streams ----------------------------------------------------------------

class StreamMaker {
 public:
  explicit StreamMaker(uint32_t seed) : random(seed) {}

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
  bool chance(int percent) { return uniform(1, 100) <= percent; }

  // A byte that is often the sync pattern's last byte, which is where INIT
  // recognition has work to do, or another byte of the pattern.
  uint8_t byte() {
    const int pick = uniform(0, 15);
    if (pick < 3) return syncPattern().back();
    if (pick < 5) return syncPattern()[static_cast<size_t>(uniform(0, 19))];
    return static_cast<uint8_t>(uniform(0, 255));
  }
  Bytes bytes(size_t count) {
    Bytes out(count);
    for (uint8_t& b : out) b = byte();
    return out;
  }

  // A packet that frames: any type, the given total length (4..255).
  Bytes packet(int length) {
    Bytes p = bytes(static_cast<size_t>(length));
    p[1] = static_cast<uint8_t>(length);
    p[3] = ruleChecksum(p.data());
    return p;
  }
  Bytes packetOfAnyLength() {
    // Now and then the extremes: the header alone, and 253 to 255.
    const int pick = uniform(0, 9);
    if (pick == 0) return packet(uniform(4, 6));
    if (pick == 1) return packet(uniform(253, 255));
    return packet(uniform(4, 255));
  }
  // A length byte below the header, or a checksum one off.
  Bytes badPacket() {
    if (chance(50)) {
      Bytes p = bytes(kHeader);
      p[1] = static_cast<uint8_t>(uniform(0, 3));
      return p;
    }
    Bytes p = packetOfAnyLength();
    p[3] = static_cast<uint8_t>(p[3] + uniform(1, 255));
    return p;
  }
  Bytes init() {
    return makeInitRequest(static_cast<uint8_t>(0x40 | uniform(0, 0x1F)),
                           static_cast<uint8_t>(uniform(0, 255)));
  }
  // An INIT with one thing wrong: class, length, command, a pattern byte (the
  // checksum made right again), or the checksum itself.
  Bytes nearInit() {
    Bytes p = init();
    switch (uniform(0, 4)) {
      case 0: p[0] = static_cast<uint8_t>((p[0] & 0x1F) | (chance(50) ? 0x60 : 0x00)); break;
      case 1: p[1] = chance(50) ? 24 : 26; break;
      case 2: p[4] = static_cast<uint8_t>(26 + uniform(1, 200)); break;
      case 3: p[static_cast<size_t>(uniform(5, 23))] ^= static_cast<uint8_t>(uniform(1, 255)); break;
      default: p[3] = static_cast<uint8_t>(p[3] + uniform(1, 255)); return p;
    }
    p[3] = sumExceptChecksum(p);  // the 25 bytes, whatever the length byte says
    return p;
  }
  // An INIT across a packet: the packet's first bytes, the INIT, the rest.
  Bytes initInsidePacket() {
    const Bytes p = packetOfAnyLength();
    const size_t cut = static_cast<size_t>(uniform(1, static_cast<int>(p.size()) - 1));
    Bytes out(p.begin(), p.begin() + static_cast<long>(cut));
    append(out, init());
    out.insert(out.end(), p.begin() + static_cast<long>(cut), p.end());
    return out;
  }

  static void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

  static const Bytes& syncPattern() {
    static const Bytes pattern = [] {
      const Bytes request = makeInitRequest(0x40, 0);
      return Bytes(request.begin() + 5, request.end());
    }();
    return pattern;
  }

 private:
  std::mt19937 random;
};

using Piece = std::function<Bytes(StreamMaker&)>;

struct StreamKind {
  const char* name;
  std::vector<Piece> pieces;          // drawn at random, each as likely
  std::vector<std::string> mustDump;  // labels the stream must make the framer dump
};

const std::vector<StreamKind>& streamKinds() {
  const Piece valid = [](StreamMaker& m) { return m.packetOfAnyLength(); };
  const Piece noise = [](StreamMaker& m) { return m.bytes(static_cast<size_t>(m.uniform(1, 40))); };
  const Piece bad = [](StreamMaker& m) { return m.badPacket(); };
  const Piece init = [](StreamMaker& m) { return m.init(); };
  const Piece nearInit = [](StreamMaker& m) { return m.nearInit(); };
  const Piece initInside = [](StreamMaker& m) { return m.initInsidePacket(); };
  // The pattern's tail without its head: candidates that never complete.
  const Piece patternTail = [](StreamMaker& m) {
    const Bytes& pattern = StreamMaker::syncPattern();
    return Bytes(pattern.begin() + m.uniform(0, 19), pattern.end());
  };
  static const std::vector<StreamKind> kinds = {
      {"ValidPacketsOfEveryLength", {valid}, {"IGNORED"}},
      {"Noise", {noise, patternTail}, {"BAD CHECKSUM"}},
      {"BadLengthsAndChecksums", {bad, valid, bad}, {"BAD CHECKSUM", "IGNORED"}},
      {"InitsAlignedAndMisaligned", {valid, init, initInside, noise},
       {"INIT", "PRE_INIT", "IGNORED", "BAD CHECKSUM"}},
      {"NearInits", {nearInit, nearInit, init, valid}, {"INIT", "PRE_INIT", "BAD CHECKSUM"}},
      {"Everything", {valid, noise, bad, init, nearInit, initInside, patternTail},
       {"INIT", "PRE_INIT", "IGNORED", "BAD CHECKSUM"}},
  };
  return kinds;
}

Bytes makeStream(const StreamKind& kind, StreamMaker& maker) {
  Bytes stream;
  while (stream.size() < kStreamBytes) {
    const size_t pick = static_cast<size_t>(maker.uniform(0, static_cast<int>(kind.pieces.size()) - 1));
    StreamMaker::append(stream, kind.pieces[pick](maker));
  }
  return stream;
}

// ---- The real framer, observed -------------------------------------------

// The limits of repeated dumps read a clock that moves a second at every
// reading: every dump is shown.
GRateLimit::Clock::time_point everyDumpNow;
GRateLimit::Clock::time_point advancingClock() {
  everyDumpNow += std::chrono::seconds(1);
  return everyDumpNow;
}

std::vector<Dump> parseDumps(const std::string& out) {
  static const std::regex line(R"(Input from Host - ([A-Z_ ]+):((?: [0-9a-f]{2})*)\n)");
  std::vector<Dump> dumps;
  auto it = out.cbegin();
  std::smatch match;
  while (it != out.cend()) {
    if (!std::regex_search(it, out.cend(), match, line, std::regex_constants::match_continuous)) {
      dumps.push_back({"unexpected output: " + std::string(it, out.cend()), {}});
      break;
    }
    Dump dump{match[1].str(), {}};
    const std::string bytes = match[2].str();
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
      dump.bytes.push_back(static_cast<uint8_t>(std::stoul(bytes.substr(i + 1, 2), nullptr, 16)));
    }
    dumps.push_back(dump);
    it = match[0].second;
  }
  return dumps;
}

uint64_t parseDiscarded(const std::string& err) {
  static const std::regex line(R"(Discarded (\d+) host bytes? that did not frame)");
  uint64_t total = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

Bytes hostQueued() {
  Bytes out;
  const uint8_t* bytes = nullptr;
  for (uint32_t n; (n = hostPeekBytes(static_cast<uint32_t>(out.size()), &bytes)) > 0;) {
    out.insert(out.end(), bytes, bytes + n);
  }
  return out;
}

PassRecord realPoll() {
  const CounterValues before = counterTotals();
  // Standard error is caught only around the count's line, so that a fault
  // the sanitizers report in the framer is seen.
  testing::internal::CaptureStdout();
  framerPoll();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStderr();
  discardedReportNow();
  const std::string err = testing::internal::GetCapturedStderr();
  const CounterValues after = counterTotals();

  PassRecord r;
  r.dumps = parseDumps(out);
  r.state = framerState();
  if (r.state == kFramerReady) {
    uint8_t packet[kFramerPacketSize];
    const int length = framerReadPacket(packet, kFramerPacketSize);
    r.packet.assign(packet, packet + length);
  }
  r.queued = hostQueued();
  r.packetsIn = after[Counter::kHostPacketsIn] - before[Counter::kHostPacketsIn];
  r.inits = after[Counter::kInits] - before[Counter::kInits];
  r.badChecksums = after[Counter::kBadChecksums] - before[Counter::kBadChecksums];
  r.misframedBytes = after[Counter::kMisframedBytes] - before[Counter::kMisframedBytes];
  r.discarded = parseDiscarded(err);
  return r;
}

// ---- The comparison ---------------------------------------------------------

class FramerReferenceTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    limitedSetClock(advancingClock);
    // The discarded count's clock stands still, so after its first line,
    // written at once (here, before the stream), the count waits, and each
    // pass ends by writing what waits.
    testing::internal::CaptureStderr();
    discardedAdd(1);
    testing::internal::GetCapturedStderr();
  }

  void queueBoth(ReferenceFramer& reference, const Bytes& bytes) {
    hostQueueBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    reference.queue(bytes);
  }

  // One pass of both framers; false (and a failure naming context) when
  // they part.
  bool passMatches(ReferenceFramer& reference, const std::string& context) {
    const PassRecord expected = reference.poll();
    const PassRecord actual = realPoll();
    ++passes;
    for (const Dump& dump : expected.dumps) dumped.insert(dump.label);
    EXPECT_EQ(actual, expected) << context << ", pass " << passes;
    return actual == expected;
  }

  // Passes until the queue is empty, the finished packet taken after each
  // when consume.
  bool drainMatches(ReferenceFramer& reference, bool consume, const std::string& context) {
    while (hostBytesAvailable() > 0) {
      if (!passMatches(reference, context)) return false;
      if (consume && framerState() == kFramerReady) {
        framerSetState(kFramerAssembling);
        reference.consume();
      }
    }
    return true;
  }

  int passes = 0;
  std::set<std::string> dumped;  // labels the reference dumped
};

class FramerReferenceStreams
    : public FramerReferenceTest,
      public testing::WithParamInterface<std::tuple<StreamKind, uint32_t>> {};

TEST_P(FramerReferenceStreams, EveryPassMatchesTheReference) {
  const StreamKind& kind = std::get<0>(GetParam());
  StreamMaker maker(std::get<1>(GetParam()));
  const Bytes stream = makeStream(kind, maker);
  ReferenceFramer reference(StreamMaker::syncPattern());

  // Chunk sizes from byte-at-a-time to more than a pass takes.
  const int chunkLimits[] = {1, 2, 3, 7, 30, 300, 2000, 6000};
  size_t fed = 0;
  while (fed < stream.size()) {
    const size_t room = kQueueCapacity - hostBytesAvailable();
    const int limit = chunkLimits[maker.uniform(0, static_cast<int>(std::size(chunkLimits)) - 1)];
    const size_t chunk =
        std::min({room, stream.size() - fed, static_cast<size_t>(maker.uniform(1, limit))});
    queueBoth(reference, Bytes(stream.begin() + static_cast<long>(fed),
                               stream.begin() + static_cast<long>(fed + chunk)));
    fed += chunk;
    const std::string context = std::string(kind.name) + ", " + std::to_string(fed) + " bytes queued";
    // A few passes, the finished packet mostly taken by the dispatcher;
    // when it is not, bytes arrive while it waits.
    for (int i = maker.uniform(0, 3); i > 0; --i) {
      if (!passMatches(reference, context)) return;
      if (framerState() == kFramerReady && maker.chance(75)) {
        framerSetState(kFramerAssembling);
        reference.consume();
      }
    }
  }
  if (!drainMatches(reference, true, std::string(kind.name) + ", the rest")) return;
  // The stream did what its kind is about.
  for (const std::string& label : kind.mustDump) EXPECT_EQ(dumped.count(label), 1u) << label;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FramerReferenceStreams,
    testing::Combine(testing::ValuesIn(streamKinds()), testing::Values(1u, 2u, 3u, 4u)),
    [](const testing::TestParamInfo<FramerReferenceStreams::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_Seed" +
             std::to_string(std::get<1>(info.param));
    });

// An INIT, or an INIT with one thing wrong, split after each of its first 24
// bytes, the two parts framed in passes of their own, after each kind of
// stream history: every offset of the INIT window across passes.
TEST_F(FramerReferenceTest, InitSplitAtEveryByteMatchesTheReference) {
  const Bytes init = makeInitRequest(0x45, 9);
  const auto changed = [&init](size_t offset, uint8_t value) {
    Bytes request = init;
    request[offset] = value;
    request[3] = sumExceptChecksum(request);
    return request;
  };
  Bytes badChecksum = init;
  badChecksum[3] = static_cast<uint8_t>(badChecksum[3] + 1);
  const struct {
    const char* name;
    Bytes request;
  } requests[] = {
      {"Init", init},
      {"WrongClass", changed(0, 0x65)},
      {"WrongLength", changed(1, 24)},
      {"WrongCommand", changed(4, 0x1B)},
      {"WrongPatternByte", changed(17, 'x')},
      {"WrongChecksum", badChecksum},
  };
  const Bytes packet = makePacket(0x40, 1, {0x05, 0x31, 0x31});
  const Bytes longPacket = makePacket(0x60, 2, Bytes(36, 0x31));
  const struct {
    const char* name;
    Bytes before;  // queued and framed ahead of the request's first part
    bool consume;  // the dispatcher takes each finished packet
  } histories[] = {
      {"AfterStartUp", {}, true},
      {"AfterAPacket", packet, true},
      {"WhileAPacketWaits", packet, false},
      {"InsideAPacket", Bytes(longPacket.begin(), longPacket.begin() + 10), true},
      {"AfterNoise", Bytes(30, 0x31), true},
      {"AfterAnInit", init, true},
  };
  for (const auto& history : histories) {
    for (const auto& request : requests) {
      for (size_t split = 1; split < kInitLength; ++split) {
        framerInit();
        ReferenceFramer reference(StreamMaker::syncPattern());
        const std::string context = std::string(history.name) + ", " + request.name +
                                    " split after " + std::to_string(split);
        queueBoth(reference, history.before);
        queueBoth(reference, Bytes(request.request.begin(),
                                   request.request.begin() + static_cast<long>(split)));
        if (!drainMatches(reference, history.consume, context)) return;
        queueBoth(reference, Bytes(request.request.begin() + static_cast<long>(split),
                                   request.request.end()));
        queueBoth(reference, packet);
        if (!drainMatches(reference, history.consume, context)) return;
      }
    }
  }
  for (const char* label : {"INIT", "PRE_INIT", "IGNORED", "BAD CHECKSUM"}) {
    EXPECT_EQ(dumped.count(label), 1u) << label;
  }
}

}  // namespace
