// The host connection: the server device on TCP port 38144, the host receive
// buffer (10000 bytes, its own level-3 lock) the receive thread writes into,
// and the host byte queue (holds 9999) the framer reads from.
//
// Open/close/status operations run on the worker thread; the byte queue and
// the hand-over belong to the loop's pass (REQUIRES(mgrPassLock)).
// hostSend runs on any thread and never waits for the network.
#pragma once

#include <cstdint>
#include <string>
#include "hostlink/mgrwake.h"

bool hostConnectionOpen();
// After hostConnectionOpen returned false: one sentence naming why (the
// address and port asked for, and the system's reason, or the process that
// holds the port's device lock) and what to do. Empty after a good open.
std::string hostConnectionOpenProblem();
// While open: where the server listens ("0.0.0.0:38144", "[::1]:38144").
std::string hostConnectionListeningText();
void hostConnectionClose();
bool hostConnectionIsOpen();   // the server device listens
bool hostConnectionIsReady();
bool hostConnectionClearOutput();  // discards output not yet sent; always true
// After the host has gone (the attached state read false with changeCount):
// drops the bytes it sent that were not yet framed (receive buffer and host
// byte queue) and the output not yet sent, then lets the server device serve
// the next host. Worker thread. The caller resets the framer first, so
// nothing of the departed host's stream is joined to the next host's.
void hostConnectionHandOver(uint32_t changeCount) REQUIRES(mgrPassLock);

// ---- A host that ends its stream --------------------------------------------
// Everything a host sends before the end of its stream is handled, in order,
// and its answers go out before its socket closes (a host that half-closed
// gets them; for one that really left they are lost on the way). Then the
// departure proceeds as for any host that leaves.
//
// The server device's input-ended handler (receive thread): marks the end,
// wakes the loop and waits until the loop has handled every byte
// (hostInputHandled), the DAQX stream has answered every packet written to
// it, and the answers are handed to the host's socket (unless the host
// reset the connection: they would be lost anyway). Never longer than
// kHostDepartureLimitMs in all, nor past hostConnectionClose: what is left
// then is dropped at the hand-over.
void hostInputEnded(void* context, bool hostReset);
constexpr int32_t kHostDepartureLimitMs = 5000;
// How many packets written to the device still await its reply: a leaving
// host's answers are all out only once this is 0. The device side registers
// it when it opens its stream (any thread; it is called on the receive
// thread); none registered counts as nothing awaited.
using HostRepliesAwaited = uint64_t (*)();
void hostSetRepliesAwaited(HostRepliesAwaited awaited);
// Whether the served host's stream has ended and the receive thread waits
// for hostInputHandled. Any thread; the loop reads it every pass.
bool hostInputEndPending();
// The loop's pass: nothing the host sent waits any more (receive buffer and
// host byte queue empty, no command in hand).
void hostInputHandled() REQUIRES(mgrPassLock);
// Bytes received from the host not yet moved into the host byte queue. The
// loop's pass.
uint32_t hostBytesReceivedPending() REQUIRES(mgrPassLock);

// The server device's read callback (receive thread): writes into the host
// receive buffer given as context. Returns count (0 when context is null).
int32_t hostReceiveCallback(const uint8_t* bytes, int32_t count, void* context);
// The server device's receive limit (receive thread): how many bytes the host
// receive buffer given as context has room for. The receive thread reads no
// more, so a host byte is never overwritten; the loop's transfer makes room.
int32_t hostReceiveRoom(void* context);

// The manager loop's transfer: moves as many received bytes as the host byte
// queue has room for (at most transferSize) through transferBuffer. Returns
// the number moved.
uint32_t hostTransferReceived(uint8_t* transferBuffer, uint32_t transferSize) REQUIRES(mgrPassLock);

uint32_t hostBytesAvailable() REQUIRES(mgrPassLock);
uint8_t hostReadByte() REQUIRES(mgrPassLock);  // 0 when the queue is empty
// The framer's block access to the host byte queue (worker thread). The
// queued bytes from the offset-th oldest on that lie in one piece (the queue
// is a ring: the rest follow at offset + the result): *bytes points at them,
// valid until the queue next changes. Returns their count; 0 when offset is
// not below hostBytesAvailable.
uint32_t hostPeekBytes(uint32_t offset, const uint8_t** bytes) REQUIRES(mgrPassLock);
// Takes the count oldest bytes (at most all there are) out of the queue.
void hostSkipBytes(uint32_t count) REQUIRES(mgrPassLock);

// Queues a reply for the host (the system's own replies, and the reply
// classes 0x80 and 0xA0 the device sends back), whole or not at all; returns
// count when queued, 0 otherwise (no server device, count 0, the write
// buffer's lock not taken, or no room: a host that stopped reading). Replies
// may use the whole write buffer. Packets dropped for want of room are
// counted and traced at most once a second.
uint8_t hostSend(const uint8_t* bytes, uint8_t count);
uint8_t hostSendByte(uint8_t byte);
// Queues stream data for the host (DAQX data packets, child tunnel data) as
// hostSend does, except that data never fills the last kHostReplyReserve
// bytes of the write buffer: while a host reads slowly, data is dropped
// before replies are.
uint8_t hostSendData(const uint8_t* bytes, uint8_t count);
constexpr int32_t kHostReplyReserve = 10000;  // bytes kept for replies in the write buffer
// Sending: what hostSend queues goes out at once on the calling thread when
// the drain thread is idle and the host's socket takes it (never waiting
// for the host); what is left waits for the drain thread.
// While one of these lives on a thread, hostSend and hostSendData on that
// thread only queue; when the outermost one ends, what was queued is sent as
// above, in one go. A producer that forwards many packets at once (a read
// callback, a protocol pass) so makes one send or one drain wake-up instead
// of one per packet. Nests; one thread's batches never delay another
// thread's sends.
// kCollect goes further: while such a batch lives, this thread's packets are
// collected in order (up to 16 KiB at a time) and queued all together when
// it ends, under one hold of the write buffer's locks instead of one per
// packet, each still whole or dropped and counted (hostSend and hostSendData
// return count once the packet is collected). Packets other threads
// queue meanwhile may go ahead of them: only for a producer whose packets
// need no order against other threads' (a device's read callback, whose
// output is the device's answer to what was written before).
class HostSendBatch {
 public:
  enum Mode { kQueueEach, kCollect };
  explicit HostSendBatch(Mode mode = kQueueEach);
  ~HostSendBatch();
  HostSendBatch(const HostSendBatch&) = delete;
  HostSendBatch& operator=(const HostSendBatch&) = delete;

 private:
  const bool collects_;
};
// Packets dropped whole for want of room since start-up, replies and data
// apart. Any thread.
uint64_t hostDroppedReplies();
uint64_t hostDroppedData();
// The write buffer's fill: bytes waiting for the host, and its capacity (0
// while the server device is not open). Any thread.
void hostConnectionOutputFill(int32_t* used, int32_t* capacity);
// Counts data packets dropped whole before they reached hostSendData.
void hostRecordDroppedData(uint32_t packets);

// "Input from Host - <label>:" then " %02x" per byte, then "\n", on standard
// output (never waiting for its reader). hostDumpOutput says "Output to Host -
// <label>:".
void hostDumpInput(const uint8_t* bytes, int16_t count, const char* label);
void hostDumpOutput(const uint8_t* bytes, int16_t count, const char* label);

// ---- Seams for in-process tests and fuzzing --------------------------------
// While set, hostSend hands each packet to the observer instead of the server
// device (and returns count). Null restores normal sending.
using HostSendObserver = void (*)(const uint8_t* bytes, uint8_t count, void* context);
void hostSetSendObserver(HostSendObserver observer, void* context);
// Puts bytes straight into the host byte queue, as the loop's transfer would.
void hostQueueBytes(const uint8_t* bytes, uint32_t count) REQUIRES(mgrPassLock);
