// The Controller: the system's own tunnel endpoint. Worker thread only: the
// loop's pass, under mgrPassLock.
//
// The host opens it with a tunnel packet naming "Controller" (0x70) or with
// 0x72, then sends it commands in tunnel packets addressed to its handle.
// One command at a time: state 1 idle, 2 received, 3 running; each command
// ends with exactly one tunnelled 15-byte reply. The device table is reached
// only through its locked operations.
#pragma once

#include <cstdint>
#include "hostlink/mgrwake.h"

constexpr uint8_t kControllerIdle = 1;
constexpr uint8_t kControllerReceived = 2;
constexpr uint8_t kControllerRunning = 3;

constexpr int kControllerCommandSize = 255;  // copy of the whole tunnel packet
constexpr int kControllerReplySize = 253;    // tunnel reply buffer

// Once at start-up, after framerInit: zeroes all Controller state, state 1.
void controllerInit() REQUIRES(mgrPassLock);
// packet: a whole tunnel packet, its length byte saying how many bytes it
// holds (at least 8). open set: a Controller open (0x70 "Controller" or
// 0x72), which closes every endpoint and records the Controller anew. open
// clear: a command for the Controller's handle, accepted only while idle
// (otherwise the "busy" line, no reply).
void controllerReceive(const uint8_t* packet, bool open) REQUIRES(mgrPassLock);
// Runs one step of the command in hand; called on every protocol pass.
void controllerStep() REQUIRES(mgrPassLock);
// State 1, step 0, tunnel reply buffer zeroed; releases both application
// sessions and the DAQX stream's held delivery. Abandons the command in
// hand. Also called at every hand-over to the next host.
void controllerClear() REQUIRES(mgrPassLock);
// Tunnelled acknowledge / refusal from the Controller's entry (its sequence
// counter goes up by one); both end the command (state 1) and then let the
// DAQX stream's packets held for the answer follow it. Nothing is sent when
// the table holds no Controller entry.
void sendControllerAck(uint8_t command, uint8_t requestSequence) REQUIRES(mgrPassLock);
void sendControllerRefusal(uint8_t command, uint8_t requestSequence, uint8_t code)
    REQUIRES(mgrPassLock);

// State and step, for tests and diagnostics.
uint8_t controllerState() REQUIRES(mgrPassLock);
uint8_t controllerCurrentStep() REQUIRES(mgrPassLock);
