// The DAQX stream: finds the handheld, takes exclusive access, opens the
// data-acquisition stream with a read callback, keeps the computer awake while
// it is open, writes host packets to it and passes every device packet back
// to the host unchanged.
//
// daqOpen, daqClose, daqWrite and the delivery hold run on the worker thread
// (the loop's pass, under mgrPassLock); daqIsOpen on any thread;
// daqReadCallback on the library's thread.
#pragma once

#include <cstdint>
#include <string>

#include "device/xelblib.h"
#include "hostlink/mgrwake.h"

// The Corvane the stream belongs to: the one of this name, or (empty, the
// default) the first one the library lists. Set before the manager starts.
void daqSetDeviceName(const std::string& name);
std::string daqDeviceName();
// Whether the chosen Corvane is attached: true without a chosen name (the
// stream's own open reports a missing device), else whether the library lists
// a Corvane of that name. Worker thread.
bool daqDeviceAttached(XelbHandle library);

bool daqOpen() REQUIRES(mgrPassLock);  // true when the stream is open afterwards
// Closes the stream; packets still held for an acknowledge are discarded.
bool daqClose() REQUIRES(mgrPassLock);  // always true
// Worker thread. Before an open whose acknowledge the host must receive
// first: when the stream is not open yet, the packets it delivers are held
// (whole, up to 64 KB, further ones dropped and counted as data) until
// daqReleaseDelivery, which forwards them in order before any later packet.
void daqHoldDelivery() REQUIRES(mgrPassLock);
// Worker thread, after the acknowledge or refusal was queued for the host.
// Does nothing when nothing is held.
void daqReleaseDelivery() REQUIRES(mgrPassLock);
bool daqIsOpen();  // the stream handle is not 0 (atomic)
// Returns count when the library wrote the bytes, 0 otherwise.
uint8_t daqWrite(const uint8_t* bytes, uint8_t count) REQUIRES(mgrPassLock);
// Packets written to the stream whose reply (the device answers each one)
// has not yet been forwarded to the host; 0 after the close. Any thread.
uint64_t daqRepliesAwaited();
// The replies awaited so far are no longer waited for (their host left).
// Worker thread.
void daqForgetAwaitedReplies() REQUIRES(mgrPassLock);
// Cuts the device's bytes into packets and forwards each: the reply classes
// (0x80, 0xA0) with hostSend, everything else as data with hostSendData.
// Returns 0, or XELB_READ_READER_BEHIND while packets are held for an
// acknowledge (daqHoldDelivery) or the write buffer to the host is more than
// half full (daqHostBehind): a library that replays as fast as it is read
// holds its next read, so the host is not sent more than it takes.
int32_t daqReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context);
// Whether a write buffer to the host holding used of capacity bytes is
// behind: more than half full (capacity 0: no host link, never behind).
bool daqHostBehind(int32_t used, int32_t capacity);
