// The capture: both sides of the bridge as frames that Wireshark reads.
//
// The host link is recorded as one TCP conversation per host, over IPv4 or
// IPv6 as the host came (a made-up
// handshake at accept, every byte each way in the order it crossed the
// socket, a made-up FIN at departure). The device side is a second, made-up
// conversation: UDP between kDeviceBridgeAddress and kDeviceLibraryAddress on
// kDevicePort, one datagram per stream event, each starting with the device
// event header below. All share one link type (raw IP, each frame's version
// in its first byte), so one file holds them all.
//
// Threads: the hooks run on the thread where the event happens (the socket's
// receive thread, the drain thread, the worker, the library's read threads)
// and never wait: they copy the bytes and a time stamp into a bounded queue,
// and when it is full the frame is dropped and counted. One writer thread
// turns queued events into frames and hands them to every attached sink.
// captureStart, captureAttach and captureStop: any one thread at a time (the
// program's main thread; later a control socket's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---- The device side's wire layout ------------------------------------------
constexpr uint32_t kDeviceBridgeAddress = 0x7F580001;   // 127.88.0.1: the bridge
constexpr uint32_t kDeviceLibraryAddress = 0x7F580002;  // 127.88.0.2: the device library
constexpr uint16_t kDevicePort = 38145;                 // UDP, both ends

// Device event header, then the event's bytes (the device name for an open,
// the bytes written or read, nothing for a close). Numbers little-endian.
constexpr size_t kDeviceHeaderLength = 12;
constexpr size_t kDeviceHeaderVersion = 0;  // kDeviceHeaderVersionValue
constexpr size_t kDeviceHeaderEvent = 1;    // CaptureStreamEvent
constexpr size_t kDeviceHeaderKind = 2;     // CaptureStreamKind
constexpr size_t kDeviceHeaderStatus = 3;   // 0 done; 1 the library refused (open, write)
constexpr size_t kDeviceHeaderStream = 4;   // 4 bytes: the library's stream handle
constexpr size_t kDeviceHeaderType = 8;     // 4 bytes: the device type
constexpr uint8_t kDeviceHeaderVersionValue = 1;

enum class CaptureStreamEvent : uint8_t { kOpen = 1, kClose = 2, kWrite = 3, kRead = 4 };
enum class CaptureStreamKind : uint8_t { kUnknown = 0, kDaqx = 1, kChild = 2 };

// ---- Sinks ------------------------------------------------------------------
// Where frames go: a file (rotated at a size bound), standard output, or later
// a live reader. Called on the writer thread only.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // One raw IP frame; seconds and microseconds since the epoch. False when
  // the sink cannot go on (the reader left, the disk is full).
  virtual bool Write(int64_t seconds, int32_t microseconds, const uint8_t* frame,
                     size_t length) = 0;
  // Everything written so far reaches the file or the reader.
  virtual void Flush() = 0;
  // Whether the sink has reached its size bound; checked before each event.
  virtual bool Full() const = 0;
  // Keeps what was written as the older file and begins a new one; false
  // when the new one cannot be made.
  virtual bool Rotate() = 0;
  // For trace lines: the file's name, or "standard output".
  virtual std::string Name() const = 0;
  // Why the last Write or Rotate failed (an errno text).
  virtual std::string Error() const = 0;
};

// Opens a pcap sink (libpcap, raw IP link type) on path, "-" being standard
// output. maxBytes > 0 bounds the file: once it reaches maxBytes it is
// renamed path.1 (replacing an older one) and a new path begins, at the
// first event after (so a file ends at most one event past the bound); 0 = no
// bound (standard output is never rotated). Null with error set on failure.
//
// A file is this user's own: created 0600, never opened through a symbolic
// link, and an existing file of another user is refused (error says so in
// one clause without the path; the rotated path.1 likewise). A pipe
// (standard output, a named pipe) is written without ever blocking past
// captureSinksAbandon.
std::unique_ptr<CaptureSink> captureOpenFileSink(const std::string& path, uint64_t maxBytes,
                                                 std::string* error);
// Whether captureOpenFileSink(path) would likely succeed, found without
// creating or changing anything there (error as captureOpenFileSink says
// it): a command that learns of its frames later tells a bad name at once.
bool captureFileLooksWritable(const std::string& path, std::string* error);
// Whether path is "-" and standard output is a terminal.
bool captureOutputIsTerminal(const std::string& path);
// Every pcap sink's write that waits for its reader fails at once, and so
// does every later one, until captureSinksResume: the stop's way out of a
// reader that stalls. Any thread.
void captureSinksAbandon();
void captureSinksResume();

// ---- Control ----------------------------------------------------------------
struct CaptureLimits {
  size_t maxFrames = 8192;               // events the queue holds
  size_t maxBytes = 8 * 1024 * 1024;     // bytes the queued events carry, at most
};

// Starts the writer thread and turns the hooks on. From here on the device
// library's streams are opened through the capture's read tap (streams
// opened before stay untapped). Recording begins once a sink is attached.
void captureStart(const CaptureLimits& limits = CaptureLimits());
// Adds a sink: from the next event on it gets every frame, preceded by the
// current state (the served host's handshake, an open of each open stream).
// REQUIRES: captureStart.
void captureAttach(std::unique_ptr<CaptureSink> sink);
// Writes what is queued, closes every sink, stops the writer thread, traces
// the frames dropped since the last such line. The hooks do nothing after.
// Waits at most kCaptureStopWaitMs for the sinks to take what is queued;
// then every sink still waiting for its reader is given up (its frames are
// lost, and a trace line says so). A writer held in the system past that
// (a file on a stalled disk) is left behind, and the stop returns.
constexpr int kCaptureStopWaitMs = 2000;
void captureStop();
// Whether captureStart was called and captureStop not yet: the hooks record.
bool captureIsStarted();
// Whether a sink is attached (or about to be): the hooks record bytes.
// Any thread.
bool captureIsRecording();
// Frames dropped since captureStart because the queue was full. Any thread.
uint64_t captureDroppedFrames();
// Frames the writer has made since captureStart (each went to every sink
// attached at the time; none, before the first). Any thread.
uint64_t captureWrittenFrames();

// ---- Hooks: one call per event, any thread, never waits -------------------
// Addresses IPv4 in host byte order, ports in host byte order.
void captureHostAccepted(uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                         uint16_t localPort);
// A host over IPv6: addresses 16 bytes each, network order; its link is
// recorded as IPv6 frames.
void captureHostAcceptedIPv6(const uint8_t* peerAddress, uint16_t peerPort,
                             const uint8_t* localAddress, uint16_t localPort);
void captureHostReceived(const uint8_t* bytes, size_t count);  // from the host
void captureHostSent(const uint8_t* bytes, size_t count);      // to the host, as sent
void captureHostDeparted();
// stream 0 with refused set: the library refused the open.
void captureStreamOpened(uint32_t stream, CaptureStreamKind kind, int32_t deviceType,
                         const char* name, bool refused);
void captureStreamClosed(uint32_t stream);
// A write is recorded in two steps around the library call, so that its
// bytes come before the device's answer (which may arrive during the call)
// and its frame still says whether the library refused it: captureStreamWriting
// before the call, captureStreamWriteDone with its result after. The writer
// thread waits for the result before it writes the frame (the relay never
// waits). Null when the capture is off or the queue was full.
struct CaptureWrite;
std::shared_ptr<CaptureWrite> captureStreamWriting(uint32_t stream, const uint8_t* bytes,
                                                   size_t count);
void captureStreamWriteDone(const std::shared_ptr<CaptureWrite>& write, bool refused);
void captureStreamRead(uint32_t stream, const uint8_t* bytes, size_t count);
