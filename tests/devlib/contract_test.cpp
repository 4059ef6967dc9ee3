// The device-library contract: what the program relies on from whatever
// libxelb.so it loads, checked through devlib against the library XELB_LIB
// names (the simulator built beside this program without it). Devices are
// found the way the program finds them, through the lists of their types; a
// check whose device is not attached is skipped. docs/device-library.md gives
// each point and how to run these tests against a library of your own.
//
// The library is started once per process as the program starts it
// (xelbInit, the version, xelbConfigure with 1) and shut down after the last
// test, so a whole run in one process also works.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_under_test_support.h"
#include "simtest_support.h"

namespace {

// Every type the program looks for: sensor children, the handheld, serial
// children, the DAQX endpoint.
const int32_t kProgramTypes[] = {2, 3, 4, 5, 8, 9, 10, 11};
const int32_t kChildTypes[] = {2, 3, 4, 8, 9, 11};
constexpr uint32_t kNameSize = 220;  // the program's name buffers
constexpr uint32_t kExclusiveTimeoutMs = 12000;
constexpr uint32_t kOptionDaqx = 4;
constexpr uint32_t kOptionChild = 3;
constexpr size_t kReportLength = 8;     // each read of types 2, 3, 4
constexpr size_t kLongestChildRead = 245;  // reads of types 8, 9, 11
constexpr char kGuard = '#';            // fills name buffers and the byte after them

int32_t scanModeFor(int32_t type) { return type == kDeviceTypeDaqx ? 2 : 1; }

bool isReportType(int32_t type) { return type == 2 || type == 3 || type == 4; }

// ---- the library, started once per process -----------------------------

XelbHandle gLibrary = 0;
bool gStartTried = false;
uint16_t gVersionMajor = 0;
uint16_t gVersionMinor = 0;

XelbHandle startLibrary() {
  if (!gStartTried) {
    gStartTried = true;
    const std::string& setting = libraryUnderTestSetting();
    if (setting.empty()) {
      unsetenv("XELB_LIB");
    } else {
      setenv("XELB_LIB", setting.c_str(), 1);
    }
    gLibrary = devlibInit();
    if (gLibrary != 0) {
      devlibGetVersion(gLibrary, &gVersionMajor, &gVersionMinor);
      devlibConfigure(gLibrary, 1);
    }
  }
  return gLibrary;
}

class ShutdownAfterTheLastTest : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gLibrary != 0) devlibShutdown(gLibrary);
    gLibrary = 0;
  }
};

::testing::Environment* const gShutdown =
    ::testing::AddGlobalTestEnvironment(new ShutdownAfterTheLastTest);

// ---- one stream's reads, checked as they arrive ----------------------------

struct StreamLog {
  uintptr_t context = 0;  // what the stream was opened with
  std::mutex mutex;
  std::condition_variable changed;
  Bytes bytes;                   // every byte read, in order
  std::vector<uint32_t> counts;  // the count of each read
  std::thread::id opener;        // the thread that opened the stream
  bool slowFirstRead = false;    // the first read lingers 200 ms in the callback

  std::atomic<bool> closed{false};  // set once the close has returned
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};       // a read began while another was running
  std::atomic<int> afterClose{0};     // reads that began after the close returned
  std::atomic<int> onOpenerThread{0};
  std::atomic<int> nullBytes{0};      // a null pointer with a non-zero count
  std::atomic<bool> firstStarted{false};
  std::atomic<bool> firstFinished{false};

  // Waits up to 5 s until done(bytes) holds.
  bool WaitFor(const std::function<bool(const Bytes&)>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return done(bytes); });
  }
  std::vector<uint32_t> Counts() {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
  }
};

// The logs by the context their stream was opened with. A read whose context
// is not here came back with a context the program never gave.
std::mutex gLogsMutex;
std::map<uintptr_t, StreamLog*> gLogs;
std::atomic<int> gStrayReads{0};

StreamLog* findLog(uintptr_t context) {
  std::lock_guard<std::mutex> lock(gLogsMutex);
  const auto found = gLogs.find(context);
  return found != gLogs.end() ? found->second : nullptr;
}

int32_t contractRead(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  StreamLog* log = findLog(context);
  if (log == nullptr) {
    gStrayReads.fetch_add(1);
    return -1;
  }
  if (log->inside.fetch_add(1) != 0) log->overlaps.fetch_add(1);
  if (log->closed.load()) log->afterClose.fetch_add(1);
  if (std::this_thread::get_id() == log->opener) log->onOpenerThread.fetch_add(1);
  if (bytes == nullptr && count > 0) log->nullBytes.fetch_add(1);
  if (log->slowFirstRead && !log->firstStarted.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log->firstFinished.store(true);
  }
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    if (bytes != nullptr) log->bytes.insert(log->bytes.end(), bytes, bytes + count);
    log->counts.push_back(count);
  }
  log->inside.fetch_sub(1);
  log->changed.notify_all();
  return 0;
}

// Whether bytes begin with one whole packet: 4 bytes at least, as many as
// its length byte (byte 1) says.
bool holdsWholePacket(const Bytes& bytes) {
  return bytes.size() >= 4 && bytes.size() >= bytes[1];
}

// ---- the fixture -----------------------------------------------------------

class LibraryContract : public ::testing::Test {
 protected:
  void SetUp() override {
    gStrayReads.store(0);
    library_ = startLibrary();
    ASSERT_NE(library_, 0u) << "xelbInit of " << libraryUnderTestFile()
                            << " gave 0 (the trace above says why when it did not load)";
    const std::string file = libraryUnderTestFile();
    if (file.find('/') != std::string::npos) {
      ASSERT_TRUE(fileIsLoaded(file)) << "devlib runs a library other than " << file;
    }
  }

  // Closes what the test left open, streams first, then forgets the logs.
  void TearDown() override {
    for (const auto& entry : streams_) devlibCloseDeviceStream(entry.first);
    streams_.clear();
    for (XelbHandle device : devices_) devlibCloseDevice(device);
    devices_.clear();
    std::lock_guard<std::mutex> lock(gLogsMutex);
    for (const StreamLog& log : logs_) gLogs.erase(log.context);
  }

  // The name of the first device of type, by the program's sequence: scan,
  // open the list, entry 0, close the list. "" when none is listed.
  std::string FirstName(int32_t type) {
    uint32_t stamp = 0;
    devlibScanDevices(library_, type, scanModeFor(type), 0, &stamp);
    uint32_t count = 0;
    const XelbHandle list = devlibOpenDeviceList(library_, type, &count, stamp);
    char name[kNameSize];
    uint32_t value = 0;
    const bool found = devlibGetListEntry(list, 0, name, kNameSize, &value) == 0;
    devlibCloseDeviceList(list);
    return found && std::memchr(name, '\0', kNameSize) != nullptr ? std::string(name) : "";
  }

  // A log for one stream, found by context: the given number, or by default
  // the log's address (as the program passes a pointer for DAQX).
  StreamLog& NewLog(uintptr_t context = 0) {
    StreamLog& log = logs_.emplace_back();
    log.context = context != 0 ? context : reinterpret_cast<uintptr_t>(&log);
    std::lock_guard<std::mutex> lock(gLogsMutex);
    gLogs[log.context] = &log;
    return log;
  }

  XelbHandle OpenStream(const std::string& name, uint32_t option, StreamLog* log) {
    log->opener = std::this_thread::get_id();
    const XelbHandle stream =
        devlibOpenDeviceStream(library_, name.c_str(), contractRead, option, log->context);
    if (stream != 0) streams_[stream] = log;
    return stream;
  }

  void CloseStream(XelbHandle stream) {
    const auto found = streams_.find(stream);
    if (found == streams_.end()) return;
    StreamLog* log = found->second;
    streams_.erase(found);
    devlibCloseDeviceStream(stream);
    log->closed.store(true);
  }

  // The handheld opened and held exclusively, as the DAQX stream needs; 0
  // when that failed (the test has then failed too).
  XelbHandle HoldCorvane(const std::string& name) {
    const XelbHandle device = devlibOpenDevice(library_, name.c_str(), 0);
    EXPECT_NE(device, 0u) << "xelbOpenDevice(\"" << name << "\") gave 0";
    if (device == 0) return 0;
    devices_.push_back(device);
    EXPECT_EQ(devlibAcquireExclusiveAccess(device, kExclusiveTimeoutMs), 0)
        << "exclusive access to \"" << name << "\" refused";
    return device;
  }

  void ReleaseCorvane(XelbHandle device) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (*it == device) {
        devices_.erase(it);
        devlibCloseDevice(device);
        return;
      }
    }
  }

  // No read broke the rules of delivery: one at a time, off the caller's
  // thread, with the context given, bytes behind every count, none after the
  // close returned.
  static void ExpectCleanDelivery(const StreamLog& log, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(log.overlaps.load(), 0) << "reads of one stream ran at the same time";
    EXPECT_EQ(log.onOpenerThread.load(), 0) << "a read ran on the calling thread";
    EXPECT_EQ(log.nullBytes.load(), 0) << "a read gave a null pointer with bytes to read";
    EXPECT_EQ(log.afterClose.load(), 0) << "a read began after xelbCloseDeviceStream returned";
    EXPECT_EQ(gStrayReads.load(), 0) << "a read came with a context never given";
  }

  XelbHandle library_ = 0;

 private:
  std::deque<StreamLog> logs_;
  std::map<XelbHandle, StreamLog*> streams_;
  std::vector<XelbHandle> devices_;
};

// ---- starting and finding ----------------------------------------------------

TEST_F(LibraryContract, RunsTheLibraryXelbLibNames) {
  const std::string file = libraryUnderTestFile();
  if (file.find('/') == std::string::npos) {
    GTEST_SKIP() << "XELB_LIB=" << file << " is searched for on the library path; give a path "
                 << "to check which file runs";
  }
  EXPECT_TRUE(fileIsLoaded(file));
  RecordProperty("library", file);
  RecordProperty("version", std::to_string(gVersionMajor) + "." + std::to_string(gVersionMinor));
}

TEST_F(LibraryContract, ListsGiveTerminatedNamesAndRefuseEntriesPastTheirCount) {
  for (int32_t type : kProgramTypes) {
    SCOPED_TRACE("type " + std::to_string(type));
    uint32_t stamp = 0;
    devlibScanDevices(library_, type, scanModeFor(type), 0, &stamp);
    uint32_t count = 0;
    const XelbHandle list = devlibOpenDeviceList(library_, type, &count, stamp);
    if (list == 0) continue;  // no list: the program finds nothing of the type
    for (uint32_t index = 0; index <= count; ++index) {
      SCOPED_TRACE("entry " + std::to_string(index) + " of " + std::to_string(count));
      char name[kNameSize + 1];
      std::memset(name, kGuard, sizeof name);
      uint32_t value = 0;
      const int32_t status = devlibGetListEntry(list, index, name, kNameSize, &value);
      EXPECT_EQ(name[kNameSize], kGuard) << "written past the name buffer";
      if (index < count) {
        EXPECT_EQ(status, 0);
        EXPECT_NE(std::memchr(name, '\0', kNameSize), nullptr) << "no NUL within the buffer";
      } else {
        EXPECT_NE(status, 0) << "an entry past the count was given";
      }
    }
    devlibCloseDeviceList(list);
  }
}

TEST_F(LibraryContract, HandleZeroIsRefusedOrIgnored) {
  // Start-up reads the version and configures with handle 0 when xelbInit
  // gave 0; the library must take it without harm.
  uint16_t major = 0;
  uint16_t minor = 0;
  devlibGetVersion(0, &major, &minor);
  devlibConfigure(0, 1);

  // The DAQX open reads entry 0 of whatever xelbOpenDeviceList gave, 0 too,
  // and closes it; a list open at the time is not the one meant.
  uint32_t stamp = 0;
  devlibScanDevices(library_, kDeviceTypeCorvane, 1, 0, &stamp);
  uint32_t count = 0;
  const XelbHandle list = devlibOpenDeviceList(library_, kDeviceTypeCorvane, &count, stamp);
  char name[kNameSize];
  uint32_t value = 0;
  EXPECT_NE(devlibGetListEntry(0, 0, name, kNameSize, &value), 0);
  devlibCloseDeviceList(0);
  if (list != 0 && count > 0) {
    EXPECT_EQ(devlibGetListEntry(list, 0, name, kNameSize, &value), 0)
        << "closing list 0 closed another list";
  }
  devlibCloseDeviceList(list);
}

TEST_F(LibraryContract, TypeFromNameGivesTheListedTypeAndZeroForOtherNames) {
  for (int32_t type : kProgramTypes) {
    const std::string name = FirstName(type);
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    int32_t reported = -1;
    EXPECT_EQ(devlibTypeFromName(name.c_str(), &reported), type);
    EXPECT_EQ(reported, type);
  }
  for (const std::string& unknown :
       {std::string(), std::string("No device has this name"), std::string(219, 'Q')}) {
    SCOPED_TRACE("unknown name of " + std::to_string(unknown.size()) + " characters");
    int32_t reported = -1;
    EXPECT_EQ(devlibTypeFromName(unknown.c_str(), &reported), 0);
    EXPECT_EQ(reported, 0);
  }
}

TEST_F(LibraryContract, NamesStayInsideSmallerBuffers) {
  bool anyAttached = false;
  for (int32_t type : kProgramTypes) {
    const std::string full = FirstName(type);
    if (full.empty()) continue;
    anyAttached = true;
    const uint32_t largest = std::min<uint32_t>(static_cast<uint32_t>(full.size()) + 1, kNameSize);
    for (uint32_t size = 1; size <= largest; ++size) {
      SCOPED_TRACE(full + " into " + std::to_string(size) + " bytes");
      uint32_t stamp = 0;
      devlibScanDevices(library_, type, scanModeFor(type), 0, &stamp);
      uint32_t count = 0;
      const XelbHandle list = devlibOpenDeviceList(library_, type, &count, stamp);
      char name[kNameSize + 1];
      std::memset(name, kGuard, sizeof name);
      uint32_t value = 0;
      const int32_t status = devlibGetListEntry(list, 0, name, size, &value);
      devlibCloseDeviceList(list);
      EXPECT_EQ(name[size], kGuard) << "written past the buffer";
      if (status == 0) {  // cut to fit, or refused: either keeps the contract
        ASSERT_NE(std::memchr(name, '\0', size), nullptr) << "no NUL within the buffer";
        EXPECT_EQ(full.compare(0, std::strlen(name), name), 0) << "not the start of the name";
      }
    }
  }
  if (!anyAttached) GTEST_SKIP() << "no device of the types the program uses is attached";
}

// ---- the handheld and its DAQX stream ----------------------------------------

TEST_F(LibraryContract, CorvaneIsHeldExclusivelyAgainAfterEachClose) {
  const std::string corvane = FirstName(kDeviceTypeCorvane);
  if (corvane.empty()) GTEST_SKIP() << "no device of type 5 (the handheld) is attached";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const XelbHandle device = HoldCorvane(corvane);
    ASSERT_NE(device, 0u);
    ReleaseCorvane(device);
  }
}

TEST_F(LibraryContract, DaqxAnswersInitWithWholePacketsAndReopens) {
  const std::string corvane = FirstName(kDeviceTypeCorvane);
  const std::string daqx = FirstName(kDeviceTypeDaqx);
  if (corvane.empty() || daqx.empty()) {
    GTEST_SKIP() << "needs a device of type 5 (the handheld) and one of type 10 (DAQX)";
  }
  // Each round is one Connect and Disconnect of the program.
  for (uint8_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const XelbHandle device = HoldCorvane(corvane);
    ASSERT_NE(device, 0u);
    StreamLog& log = NewLog();
    const XelbHandle stream = OpenStream(daqx, kOptionDaqx, &log);
    ASSERT_NE(stream, 0u) << "xelbOpenDeviceStream(\"" << daqx << "\", option 4) gave 0";

    const Bytes init = initRequest(static_cast<uint8_t>(0x20 + round));
    ASSERT_EQ(devlibWriteDeviceStream(stream, init.data(), static_cast<uint32_t>(init.size())), 0);
    ASSERT_TRUE(log.WaitFor(holdsWholePacket)) << "no whole packet came back for an INIT request";
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_GE(log.bytes[1], 4) << "byte 1 of a DAQX packet is its length, 4 at least";
    }
    CloseStream(stream);
    ReleaseCorvane(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExpectCleanDelivery(log, "DAQX stream");
  }
}

TEST_F(LibraryContract, CloseWaitsForTheReadInProgress) {
  const std::string corvane = FirstName(kDeviceTypeCorvane);
  const std::string daqx = FirstName(kDeviceTypeDaqx);
  if (corvane.empty() || daqx.empty()) {
    GTEST_SKIP() << "needs a device of type 5 (the handheld) and one of type 10 (DAQX)";
  }
  const XelbHandle device = HoldCorvane(corvane);
  ASSERT_NE(device, 0u);
  StreamLog& log = NewLog();
  log.slowFirstRead = true;
  const XelbHandle stream = OpenStream(daqx, kOptionDaqx, &log);
  ASSERT_NE(stream, 0u);
  const Bytes init = initRequest(0x31);
  ASSERT_EQ(devlibWriteDeviceStream(stream, init.data(), static_cast<uint32_t>(init.size())), 0);
  ASSERT_TRUE(waitUntil([&] { return log.firstStarted.load(); })) << "no read came";
  CloseStream(stream);
  EXPECT_TRUE(log.firstFinished.load()) << "xelbCloseDeviceStream returned during a read";
  ReleaseCorvane(device);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ExpectCleanDelivery(log, "DAQX stream");
}

// ---- children ----------------------------------------------------------------

TEST_F(LibraryContract, ChildStreamsRunBesideTheDaqxStreamWithReadsOfTheirSize) {
  struct Open {
    int32_t type;
    std::string name;
    StreamLog* log;
    XelbHandle stream;
  };
  std::vector<Open> children;
  for (int32_t type : kChildTypes) {
    const std::string name = FirstName(type);
    if (name.empty()) continue;
    // Like the host's handle the program passes: a plain 32-bit number.
    const uintptr_t context = 0x7A000000u + static_cast<uintptr_t>(type);
    StreamLog& log = NewLog(context);
    const XelbHandle stream = OpenStream(name, kOptionChild, &log);
    EXPECT_NE(stream, 0u) << "xelbOpenDeviceStream(\"" << name << "\", option 3) gave 0";
    if (stream != 0) children.push_back({type, name, &log, stream});
  }
  if (children.empty()) GTEST_SKIP() << "no child of types 2, 3, 4, 8, 9 or 11 is attached";

  // The DAQX stream, when there is one, delivers at the same time.
  const std::string corvane = FirstName(kDeviceTypeCorvane);
  const std::string daqx = FirstName(kDeviceTypeDaqx);
  StreamLog* daqxLog = nullptr;
  XelbHandle device = 0;
  XelbHandle daqxStream = 0;
  if (!corvane.empty() && !daqx.empty()) {
    device = HoldCorvane(corvane);
    ASSERT_NE(device, 0u);
    daqxLog = &NewLog();
    daqxStream = OpenStream(daqx, kOptionDaqx, daqxLog);
    ASSERT_NE(daqxStream, 0u);
    const Bytes init = initRequest(0x41);
    EXPECT_EQ(
        devlibWriteDeviceStream(daqxStream, init.data(), static_cast<uint32_t>(init.size())), 0);
    EXPECT_TRUE(daqxLog->WaitFor(holdsWholePacket));
  }
  // Children deliver what they have on their own (sensor measurements).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  if (daqxStream != 0) CloseStream(daqxStream);
  if (device != 0) ReleaseCorvane(device);
  for (const Open& child : children) CloseStream(child.stream);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const Open& child : children) {
    const std::string what = child.name + " (type " + std::to_string(child.type) + ")";
    SCOPED_TRACE(what);
    const std::vector<uint32_t> counts = child.log->Counts();
    RecordProperty("reads of type " + std::to_string(child.type), std::to_string(counts.size()));
    for (uint32_t count : counts) {
      if (isReportType(child.type)) {
        EXPECT_EQ(count, kReportLength) << "reports of types 2, 3, 4 are 8 bytes each";
      } else {
        EXPECT_LE(count, kLongestChildRead) << "reads of types 8, 9, 11 hold 245 bytes at most";
      }
    }
    ExpectCleanDelivery(*child.log, what);
  }
  if (daqxLog != nullptr) ExpectCleanDelivery(*daqxLog, "DAQX stream");
}

}  // namespace
