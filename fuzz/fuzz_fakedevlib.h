// An in-process device library for the fuzz targets, installed with
// devlibInstallTable. It answers the way the simulated handheld does, but at
// once, on the calling thread, from inside the write:
//   - DAQX (type 10): an INIT request gets a 26-byte INIT reply, any other
//     write a 7-byte acknowledge of its command; both well-formed packets.
//   - sensor interfaces (types 2, 3, 4): each write gets a measurement report
//     (first byte 0x01) and then a response report (0x80 for the first write
//     since open, 0x40 later, OR the written first byte's low six bits).
//   - other children (types 8, 9, 11): each write comes back as one read of
//     the same bytes, however many.
// It keeps every open device, list and stream, and counts calls that use a
// handle that is not open (double closes, writes to closed streams).
//
// Single-threaded: the targets call the system from one thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "device/xelblib.h"

namespace fuzzfake {

// Failure switches, one bit each; a run takes them from its first input byte.
enum Failure : uint8_t {
  kNoCorvane = 0x01,        // no type 5 device listed
  kExclusiveRefused = 0x02,  // exclusive access not granted
  kDaqxStreamFails = 0x04,   // stream open with option 4 gives 0
  kChildStreamFails = 0x08,  // stream open with option 3 gives 0
  kWritesFail = 0x10,        // every stream write reports failure (no answer)
  kOpenDeviceFails = 0x20,   // device open gives 0
  kListFails = 0x40,         // device list open gives 0
  kChildrenSilent = 0x80,    // children take writes without answering
};

struct Stream {
  XelbHandle handle;
  XelbReadCallback callback;
  uint32_t option;     // 4 DAQX, 3 child
  uintptr_t context;   // the child's handle, or the DAQX read context
  int32_t deviceType;  // of the device the stream was opened on
  uint8_t answers;     // answers given since open
};

// A read being delivered to the system right now.
struct Delivery {
  XelbHandle stream;
  const uint8_t* bytes;
  uint32_t count;
};

constexpr XelbHandle kLibraryHandle = 0x4C1B;

// Installs the table and runs devlibInit, storing the library handle where
// the system reads it (mgrLibraryHandle). Once per process.
void install();
// Forgets every record and sets the failure switches for the next run.
void reset(uint8_t failures);

// Open resources, for leak checks.
uint32_t openDeviceCount();
uint32_t openListCount();
const std::vector<Stream>& openStreams();
// The open DAQX stream, or null.
const Stream* daqxStream();
// The open child stream whose context is handle, or null.
const Stream* childStream(uint32_t handle);
// The read in progress (the system is inside a read callback), or null.
const Delivery* currentDelivery();
// Calls that named a handle not open (closes, writes, list reads).
uint32_t misuseCount();

}  // namespace fuzzfake
