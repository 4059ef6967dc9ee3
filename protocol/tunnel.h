// Tunneled child-device I/O: the host's bytes for a child go to its library
// stream unchanged; each read from the child goes to the host wrapped in a
// tunnel packet with the child's handle and the entry's own sequence number.
//
// The read callbacks run on the library's threads; they reach the device
// table only through deviceTableFind / deviceTableReplace and send with
// hostSend. Their context is the child's handle.
#pragma once

#include <cstdint>
#include "hostlink/mgrwake.h"

// Child device types and what they deliver.
constexpr int32_t kChildReportLength = 8;  // types 2, 3, 4: one report per read

// True for the types read in 8-byte reports (2, 3, 4).
bool tunnelIsReportType(int32_t deviceType);
// True for the types read in blocks of up to 245 bytes (8, 9, 11).
bool tunnelIsBlockType(int32_t deviceType);

// Name of the first attached device of deviceType into name (nameSize bytes,
// NUL-terminated). False when none is attached; the list is always released.
// Worker thread.
bool findFirstDeviceOfType(int32_t deviceType, char* name, uint32_t nameSize)
    REQUIRES(mgrPassLock);

// Read callback of types 2, 3, 4: forwards 8-byte reports once the child has
// sent its first response (first byte AND 0xC0 not 0). 0 taken or discarded,
// -1 refused (no entry, or not 8 bytes).
int32_t TunneledHIDDeviceReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context);
// Read callback of types 8, 9, 11: forwards reads of 0 to 245 bytes. 0 taken,
// -1 refused (no entry, or more than 245 bytes).
int32_t TunneledDeviceReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context);

// Write function of a child's entry: writes count bytes to the child's stream
// (context). Returns the library's status, 0 = written; non-0 for a negative
// count.
int32_t tunneledDeviceWrite(const uint8_t* bytes, int32_t count, uint32_t context);
