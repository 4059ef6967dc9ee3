/*
 * Runs tests against the simulated library and collects what its streams deliver. The fixture
 * clears the environment, keeps the handle from devlibInit and shuts it down after the test.
 * recordRead gets a log's address as the stream context, appends under the log's mutex and wakes
 * the waiting test. Wait conditions run with that mutex held, so they must not call Reads, Joined
 * or Count. The packet helpers share a four-byte header: type, total length, sequence, checksum.
 */
#include "simtest_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "library_under_test_support.h"

namespace {

const char* const kVariables[] = {"XELB_LIB",           "XELBSIM_DEVICES",  "XELBSIM_FAIL",
                                  "XELBSIM_DAQ_RATE",   "XELBSIM_DAQ_BADSUM", "XELBSIM_HID_RATE",
                                  "XELBSIM_DAQ_SIZE",   "XELBSIM_REPORT_DELAYS"};

void clearEnvironment() {
  for (const char* variable : kVariables) unsetenv(variable);
}

}  // namespace

bool ReadLog::WaitFor(const std::function<bool(const std::vector<Bytes>&)>& done) {
  std::unique_lock<std::mutex> lock(mutex);
  // The condition is tested before sleeping, so reads that arrived earlier count too.
  return changed.wait_for(lock, std::chrono::seconds(5), [&] { return done(reads); });
}

bool ReadLog::WaitForReads(size_t n) {
  return WaitFor([n](const std::vector<Bytes>& r) { return r.size() >= n; });
}

bool ReadLog::WaitForBytes(size_t n) {
  return WaitFor([n](const std::vector<Bytes>& r) {
    size_t total = 0;
    for (const Bytes& read : r) total += read.size();
    return total >= n;
  });
}

// Returns a copy, so a test can inspect it while the stream still delivers.
std::vector<Bytes> ReadLog::Reads() {
  std::lock_guard<std::mutex> lock(mutex);
  return reads;
}

Bytes ReadLog::Joined() {
  std::lock_guard<std::mutex> lock(mutex);
  Bytes all;
  for (const Bytes& read : reads) all.insert(all.end(), read.begin(), read.end());
  return all;
}

size_t ReadLog::Count() {
  std::lock_guard<std::mutex> lock(mutex);
  return reads.size();
}

int32_t recordRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  auto* log = reinterpret_cast<ReadLog*>(context);
  // A late read is counted here and still recorded below, so it also raises Count().
  if (log->closed.load()) log->lateReads.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->reads.emplace_back(bytes, bytes + count);
    log->threads.push_back(std::this_thread::get_id());
  }
  log->changed.notify_all();
  return 0;
}

void SimTest::SetUp() {
  // A skipped test leaves the environment alone: the contract tests of the
  // same run read it.
  if (!libraryUnderTestIsBuiltSimulator()) GTEST_SKIP() << simulatorOnlyReason();
  ownsEnvironment_ = true;
  clearEnvironment();
}

void SimTest::TearDown() {
  // GoogleTest calls TearDown even when SetUp skipped; the flag keeps a skipped test from clearing
  // variables.
  if (!ownsEnvironment_) return;
  // The handle is 0 when the test never started the library or already shut it down and reset it.
  if (library_ != 0) devlibShutdown(library_);
  library_ = 0;
  clearEnvironment();
}

XelbHandle SimTest::Start() {
  library_ = devlibInit();
  return library_;
}

XelbHandle SimTest::OpenStream(const char* name, ReadLog* log, uint32_t option) {
  return devlibOpenDeviceStream(library_, name, recordRead, option,
                                reinterpret_cast<uintptr_t>(log));
}

bool findFirst(XelbHandle library, int32_t type, char* name, uint32_t nameSize) {
  uint32_t stamp = 0;
  devlibScanDevices(library, type, type == kDeviceTypeDaqx ? 2 : 1, 0, &stamp);
  uint32_t count = 0;
  // The stamp comes from the scan, which therefore has to run first.
  const XelbHandle list = devlibOpenDeviceList(library, type, &count, stamp);
  if (list == 0) return false;
  bool found = false;
  if (count > 0) {
    uint32_t value = 0;
    found = devlibGetListEntry(list, 0, name, nameSize, &value) == 0;
  }
  devlibCloseDeviceList(list);
  return found;
}

std::vector<std::string> listNames(XelbHandle library, int32_t type) {
  uint32_t stamp = 0;
  devlibScanDevices(library, type, 1, 0, &stamp);
  uint32_t count = 0;
  const XelbHandle list = devlibOpenDeviceList(library, type, &count, stamp);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    char name[220];
    uint32_t value = 0;
    // An entry that cannot be read is left out, so the result may be shorter than count.
    if (devlibGetListEntry(list, i, name, sizeof name, &value) == 0) names.emplace_back(name);
  }
  devlibCloseDeviceList(list);
  return names;
}

uint8_t expectedChecksum(const Bytes& packet) {
  unsigned sum = 0;
  for (size_t i = 0; i < packet.size(); ++i) {
    // Skipping byte 3 gives the same sum before and after the checksum is filled in.
    if (i != 3) sum += packet[i];
  }
  // Type 0xFF, length 4 and sequence 2 add up to 0x105, which leaves 0x05.
  return static_cast<uint8_t>(sum & 0xFF);
}

Bytes makePacket(uint8_t type, uint8_t sequence, const Bytes& payload) {
  // The length byte includes the header, so a payload may hold at most 251 bytes.
  Bytes packet = {type, static_cast<uint8_t>(4 + payload.size()), sequence, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet[3] = expectedChecksum(packet);
  return packet;
}

Bytes initRequest(uint8_t sequence) {
  Bytes payload = {0x1A};
  const char* pattern = "CORVANE-HOST-SYNC-V1";
  // Copies the 20 characters without the terminating null: 4 + 1 + 20 = 25 bytes.
  payload.insert(payload.end(), pattern, pattern + 20);
  return makePacket(0x40, sequence, payload);
}

std::vector<Bytes> splitPackets(const Bytes& stream) {
  std::vector<Bytes> packets;
  size_t position = 0;
  while (position + 4 <= stream.size()) {
    const size_t length = stream[position + 1];
    // A length below 4 cannot cover the header, and 0 would never advance. With 10 bytes and
    // lengths 5 and 6, only the first packet is returned.
    if (length < 4 || position + length > stream.size()) break;
    packets.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(position),
                         stream.begin() + static_cast<std::ptrdiff_t>(position + length));
    position += length;
  }
  return packets;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
