// Helpers for the simulated device library's tests: a fixture that starts the
// library through devlib with a clean XELBSIM_* environment, a thread-safe log of a
// stream's reads, and packet builders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/devlib.h"

using Bytes = std::vector<uint8_t>;

// Every read a stream delivered, in order, with the thread it came on.
// Pass the log as the stream's context and recordRead as its callback.
struct ReadLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> reads;
  std::vector<std::thread::id> threads;
  // Set by the test once the stream's close has returned; reads after that
  // are counted in lateReads.
  std::atomic<bool> closed{false};
  std::atomic<int> lateReads{0};

  // Waits up to 5 s until done(reads) holds; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Bytes>&)>& done);
  // Waits until at least n reads arrived.
  bool WaitForReads(size_t n);
  // Waits until the reads hold at least n bytes in all.
  bool WaitForBytes(size_t n);
  std::vector<Bytes> Reads();
  Bytes Joined();  // every byte read, in order
  size_t Count();
};

int32_t recordRead(const uint8_t* bytes, uint32_t count, uintptr_t context);

// Tests of the simulated library and of how devlib binds it. Skipped when
// XELB_LIB names a library other than the simulator built beside this program
// (library_under_test_support.h). Clears XELB_LIB and every XELBSIM_*
// variable before the test and after it; shuts down a library the test
// started.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // devlibInit; remembered for TearDown.
  XelbHandle Start();
  // Opens a stream on the named device, logging its reads to log.
  XelbHandle OpenStream(const char* name, ReadLog* log, uint32_t option = 3);
  // A log that outlives every stream of the test (the library is shut down
  // in TearDown, before the fixture's logs go).
  ReadLog& NewLog() { return logs_.emplace_back(); }

  XelbHandle library_ = 0;

 private:
  std::deque<ReadLog> logs_;
  bool ownsEnvironment_ = false;  // SetUp cleared it: TearDown clears it again
};

// Closes a stream when the scope ends, also when an assertion returns early;
// declare it after the objects its callback uses.
struct ScopedStream {
  XelbHandle handle;
  ~ScopedStream() {
    if (handle != 0) devlibCloseDeviceStream(handle);
  }
};

// The find-first-device sequence (scan, list, entry 0, close) into a buffer
// of nameSize bytes. True when entry 0 was written.
bool findFirst(XelbHandle library, int32_t type, char* name, uint32_t nameSize);
// Every name of a type, through the list's entries.
std::vector<std::string> listNames(XelbHandle library, int32_t type);

// The checksum rule, written out independently of the system's helper: the
// 8-bit sum of bytes 0..2 and 4..length-1.
uint8_t expectedChecksum(const Bytes& packet);
// A packet of the given type, sequence and payload with its checksum.
Bytes makePacket(uint8_t type, uint8_t sequence, const Bytes& payload);
// A valid 25-byte INIT request.
Bytes initRequest(uint8_t sequence);
// Cuts a byte stream into packets by their length bytes; a tail too short to
// be a whole packet is left out.
std::vector<Bytes> splitPackets(const Bytes& stream);

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
