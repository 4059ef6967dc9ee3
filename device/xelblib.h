/* C interface of the device library, libxelb.so.
 *
 * One function per entry point of the library. Handles are opaque 32-bit
 * values; 0 means failure. Status results are 0 for success. Device names
 * are NUL-terminated and always fit the buffer size given.
 *
 * Device types: 2, 3, 4 sensor interfaces with 8-byte reports; 5 the handheld
 * itself; 8, 9, 11 other children (reads of up to 245 bytes); 10 the
 * data-acquisition endpoint, DAQX.
 *
 * Read callbacks run on library threads, one call per device read. After
 * xelbCloseDeviceStream has returned, no callback for that stream runs.
 */
#ifndef XELB_XELBLIB_H
#define XELB_XELBLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the interface these declarations describe, major.minor: the
 * functions, their arguments and their contracts. `xelbdevmgrx --version`
 * shows it. */
#define XELB_INTERFACE_VERSION_MAJOR 2
#define XELB_INTERFACE_VERSION_MINOR 8

typedef uint32_t XelbHandle;

/* bytes/count of one device read, and the context given at stream open.
 * Returns 0 when the bytes were taken, -1 when refused, and
 * XELB_READ_READER_BEHIND when they were taken but the reader is behind (what
 * it passes on waits for a slower peer): a library that can hold its next
 * read of the stream a while may do so; one that cannot treats it as 0. */
#define XELB_READ_READER_BEHIND 1
typedef int32_t (*XelbReadCallback)(const uint8_t* bytes, uint32_t count, uintptr_t context);

/* Library start and stop. */
XelbHandle xelbInit(void);
void xelbShutdown(XelbHandle library);
void xelbGetVersion(XelbHandle library, uint16_t* major, uint16_t* minor);
void xelbConfigure(XelbHandle library, uint32_t value);

/* Finding devices: scan, open the list, read entry 0, close the list.
 * scanMode is 2 for type 10 and 1 otherwise; reserved is 0. */
void xelbScanDevices(XelbHandle library, int32_t deviceType, int32_t scanMode,
                     uint32_t reserved, uint32_t* scanStamp);
XelbHandle xelbOpenDeviceList(XelbHandle library, int32_t deviceType, uint32_t* count,
                              uint32_t scanStamp);
/* 0 when a NUL-terminated name (at most nameSize bytes with the NUL) was
 * written. value receives an entry attribute that callers ignore. */
int32_t xelbGetListEntry(XelbHandle list, uint32_t index, char* name, uint32_t nameSize,
                         uint32_t* value);
void xelbCloseDeviceList(XelbHandle list);
/* Type of the attached device with exactly this name (also in *deviceType);
 * 0 for an unknown name. */
int32_t xelbTypeFromName(const char* name, int32_t* deviceType);

/* Devices. */
XelbHandle xelbOpenDevice(XelbHandle library, const char* name, uint32_t reserved);
/* 0 when granted. */
int32_t xelbAcquireExclusiveAccess(XelbHandle device, uint32_t timeoutMs);
void xelbCloseDevice(XelbHandle device);

/* Streams. option is 4 for type 10 and 3 for children. */
XelbHandle xelbOpenDeviceStream(XelbHandle library, const char* name, XelbReadCallback callback,
                                uint32_t option, uintptr_t context);
/* Stops delivery and waits for a callback in progress. */
void xelbCloseDeviceStream(XelbHandle stream);
/* 0 when written; count is at most 255. */
int32_t xelbWriteDeviceStream(XelbHandle stream, const uint8_t* bytes, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* XELB_XELBLIB_H */
