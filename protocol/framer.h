// Framing of the host byte stream into packets, with INIT recognised anywhere.
// Worker thread only: the loop's pass, under mgrPassLock.
//
// The framer takes bytes from the host byte queue, watches every byte for the
// end of an INIT request (a 25-byte sliding window), assembles ordinary
// packets by their length byte and checks their checksum. At most one packet
// is finished and at most 500 bytes are taken per pass; the finished packet
// waits in state 2 until the dispatcher sets state 1. All storage is static.
#pragma once

#include <cstdint>
#include "hostlink/mgrwake.h"

// Framer states.
constexpr uint8_t kFramerStart = 0;       // after start-up, no packet yet
constexpr uint8_t kFramerAssembling = 1;  // assembling a packet
constexpr uint8_t kFramerReady = 2;       // a finished packet waits for the dispatcher

constexpr int kFramerPacketSize = 256;       // packet buffer; a 255-byte packet fits
constexpr int kFramerReplySize = 253;        // the dispatcher's top-level reply buffer
constexpr uint32_t kFramerBytesPerPass = 500;

// Once at start-up: clears the buffers and the INIT window, resets with the
// window emptied, then sets state 0.
void framerInit() REQUIRES(mgrPassLock);
// State 1, nothing accumulated, reply sequence counter 0, reply buffer
// zeroed; empties the INIT window only when emptyWindow is true.
void framerReset(bool emptyWindow) REQUIRES(mgrPassLock);
// One framing pass over the host byte queue. Looks at the queued bytes in
// place (hostPeekBytes) and takes out exactly those it used (hostSkipBytes),
// with the same result as taking them one at a time. Dumps "PRE_INIT",
// "INIT", "IGNORED" and "BAD CHECKSUM" through hostDumpInput.
void framerPoll() REQUIRES(mgrPassLock);
// Feeds one byte to the INIT window; true when the last 25 bytes received
// form a valid INIT request.
bool detectInit(uint8_t byte) REQUIRES(mgrPassLock);

// ---- For the dispatcher ----------------------------------------------------
uint8_t framerState() REQUIRES(mgrPassLock);
void framerSetState(uint8_t state) REQUIRES(mgrPassLock);
// Copies the finished packet (its length byte's worth of bytes, never more
// than were received) into destination and zeroes the rest of destination up
// to size. Returns the packet's length; 0 when no packet is ready.
int framerReadPacket(uint8_t* destination, int size) REQUIRES(mgrPassLock);
// The top-level reply buffer (kFramerReplySize bytes), owned by the framer
// for the life of the process; worker thread only.
uint8_t* framerReplyBuffer() REQUIRES(mgrPassLock);
// The reply sequence number to use for the next top-level reply; the counter
// then goes up by one (wrapping 255 -> 0). Every INIT sets it back to 0.
uint8_t framerNextReplySequence() REQUIRES(mgrPassLock);
