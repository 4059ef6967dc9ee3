// The manager: start-up, the main loop and shutdown, run on the worker thread.
// A pass of the loop may also run on the host's receive thread while the
// worker waits (never two passes at once): what the loop calls (framer,
// dispatcher, Controller, sessions) is used by one pass at a time, on
// either thread. Where the modules the loop calls say "worker thread only",
// they mean that: the thread making the loop's pass, under its pass lock,
// mgrPassLock (hostlink/mgrwake.h); their operations say REQUIRES(mgrPassLock)
// and clang's thread-safety analysis checks every call (make thread-safety).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/devlib.h"  // mgrLibraryHandle
#include "device/xelblib.h"

// Ends the loop at the top of its next pass; never cleared.
extern std::atomic<bool> mgrStopFlag;
// Set by the dialog's Connect / Disconnect (through mgrRequestConnect and
// mgrRequestDisconnect, which also wake the loop); cleared by the loop after
// it has acted (the Connect flag stays set while daqOpen runs).
extern std::atomic<bool> mgrConnectRequest;
extern std::atomic<bool> mgrDisconnectRequest;

// True once a start-up has failed ("ERROR initializing XelbDevMgr."), before
// its shutdown begins; never cleared. Any thread.
bool mgrStartFailed();
// Once mgrStartFailed is true: one sentence that names the first cause (the
// device library, the chosen Corvane, the port or its device lock) and what
// to do, for the user. Any thread.
std::string mgrStartFailureText();
// True once mgrMain has returned. Any thread.
bool mgrFinished();
// Passes the loop has made since the program started: a loop that waits for
// work makes none while nothing happens. Any thread.
uint64_t mgrLoopPasses();
// Of those, the passes made on the receive thread for host bytes that
// arrived while the worker waited. Any thread.
uint64_t mgrHostBytePasses();

// Start-up, loop, shutdown on the calling thread. Always 0. Once per process.
int32_t mgrMain();
// Work function of the worker GLiteThread; argument ignored.
int32_t mgrThreadEntry(void* argument);
// Stop request of the worker GLiteThread: sets mgrStopFlag and wakes the loop.
void mgrStop(void* argument);
// The user's Connect and Disconnect: set the request and wake the loop. Any
// thread.
void mgrRequestConnect();
void mgrRequestDisconnect();
