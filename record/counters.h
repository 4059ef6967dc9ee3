// The bridge's counters: what crossed the host link and the device side,
// what was dropped or misframed, which host is served and which streams are
// open, since start-up and since the current host arrived.
//
// Threads: every count is added on the thread where its event happens (the
// socket's receive thread, the drain thread, the worker, the library's read
// threads, any sender) with one relaxed atomic add: the relay never takes a
// lock here. The host's identity (at accept) and a stream's name (at open)
// are written under a small lock that the relay never takes (the host's
// together with the base of the counters since the host); counterRead
// and the other readers may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class Counter : uint8_t {
  kHostBytesIn,         // bytes received from the host's socket
  kHostBytesOut,        // bytes sent on the host's socket
  kHostPacketsIn,       // whole packets framed from the host (INITs included)
  kHostPacketsOut,      // packets queued for the host
  kDeviceBytesWritten,  // bytes the library took (every stream)
  kDeviceWrites,        // writes the library took
  kDeviceWritesRefused, // writes the library refused
  kDeviceBytesRead,     // bytes the library's read callbacks delivered
  kDeviceReads,         // read callbacks
  kDroppedReplies,      // replies dropped whole: the host's output was full
  kDroppedData,         // data packets dropped whole for the host
  kBadChecksums,        // packets framed with a wrong checksum or length
  kMisframedBytes,      // host bytes skipped outside any packet
  kInits,               // INIT requests recognised
  kCount                // number of counters, not a counter
};
constexpr size_t kCounterCount = static_cast<size_t>(Counter::kCount);

// One value per Counter, indexed by its number.
struct CounterValues {
  uint64_t value[kCounterCount] = {};
  uint64_t operator[](Counter counter) const { return value[static_cast<size_t>(counter)]; }
};

// Adds count to counter. Any thread, never waits.
void counterAdd(Counter counter, uint64_t count = 1);
// Since start-up, and since the current (or last) host arrived.
CounterValues counterTotals();
CounterValues counterSinceHost();

// ---- The host ---------------------------------------------------------------
struct CounterHost {
  bool connected = false;
  std::string address;       // the peer's address text ("127.0.0.1", "::1")
  uint16_t port = 0;         // the peer's port
  int64_t connectedSince = 0;  // seconds since the epoch (UTC)
  uint64_t served = 0;       // hosts served since start-up (this one included)
  uint64_t refused = 0;      // peers refused by the allow list since start-up
};
// Receive thread: a host was accepted and is served from now on; the
// counters since the host begin again at 0.
void counterHostArrived(const std::string& address, uint16_t port);
void counterHostDeparted();
void counterHostRefused();
CounterHost counterHost();

// The host and its counters at one moment: the identity and the counters'
// base since the host are taken together (counterHostArrived changes both
// under one hold of the host lock), and each total is read once, both
// figures derived from that read: a figure since the host is never above
// its figure since start-up, and never another host's. Any thread; the relay
// is never held up by it.
struct CounterSnapshot {
  CounterHost host;
  CounterValues sinceStart;
  CounterValues sinceHost;
};
CounterSnapshot counterSnapshot();

// ---- Device streams ---------------------------------------------------------
// Per open stream of the device library: the DAQX stream and each child's.
struct CounterStream {
  uint32_t handle = 0;   // the library's stream handle
  bool daqx = false;     // the DAQX stream; otherwise a child's
  int32_t deviceType = 0;
  std::string name;      // the device name it was opened with
  uint64_t bytesWritten = 0, writes = 0, bytesRead = 0, reads = 0;
};
constexpr size_t kCounterStreamSlots = 16;  // the device table's 10 and the DAQX stream fit
// Worker thread, after the library opened the stream. A stream beyond the
// slots is counted in the totals only.
void counterStreamOpened(uint32_t handle, bool daqx, int32_t deviceType, const char* name);
// Worker thread, after the library closed it (no read callback runs after).
void counterStreamClosed(uint32_t handle);
// The thread of the write (the worker) and of the read (the library's). A
// read delivered before its stream's open returned counts in the totals only.
void counterStreamWritten(uint32_t handle, uint32_t count, bool refused);
void counterStreamRead(uint32_t handle, uint32_t count);
// The open streams, in the order they were opened.
std::vector<CounterStream> counterStreams();

// ---- Facts of the run -------------------------------------------------------
// Set once by the worker thread at start-up.
void counterSetLibrary(const std::string& file, uint16_t major, uint16_t minor);
std::string counterLibraryFile();     // empty until loaded
std::string counterLibraryVersion();  // "MM.mm"; empty until loaded
// When the program started (the counters' start): seconds since the epoch,
// and seconds gone since.
int64_t counterStartedAt();
uint64_t counterUptimeSeconds();
