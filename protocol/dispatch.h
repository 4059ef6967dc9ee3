// Dispatch of the finished packet and the system's top-level replies.
// Worker thread only: the loop's pass, under mgrPassLock.
//
// Data-acquisition packets (class 0x40) go to the DAQX stream while it is
// open; otherwise an INIT is answered here and any other command refused
// with 48. Tunnel packets (class 0x60) go to an open child's write function
// by their handle, or to the Controller. Other classes are consumed silently.
#pragma once

#include <cstdint>
#include "hostlink/mgrwake.h"

// Packets finished in one protocol pass, at most.
constexpr uint32_t kPacketsPerPass = 256;

// One protocol pass: framerPoll and dispatchPacket, again while the packet
// just routed was a data-acquisition packet (or one consumed silently), the
// Controller is idle and host bytes wait (at most kPacketsPerPass packets),
// then controllerStep. A tunnel packet, or a poll that finished none, ends
// the pass. The packets routed in a pass reach the host's drain together.
void protocolStep() REQUIRES(mgrPassLock);
// Routes the framer's finished packet, if any (framer state 2), and always
// leaves the framer in state 1.
void dispatchPacket() REQUIRES(mgrPassLock);
// A top-level 7-byte refusal (type 0x9C) with the next reply sequence number.
void sendHostRefusal(uint8_t command, uint8_t requestSequence, uint8_t code) REQUIRES(mgrPassLock);
// The 26-byte INIT reply (type 0xB8) with the next reply sequence number,
// echoing the request's sequence number.
void sendInitReply(uint8_t requestSequence) REQUIRES(mgrPassLock);
