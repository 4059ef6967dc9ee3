// The system's only way into the device library.
//
// devlibInit binds the library's functions at run time from libxelb.so: the
// file named by XELB_LIB when set, else the one beside the program, else the
// system's library path. When it cannot be loaded or lacks a function,
// devlibInit returns 0 and every other call fails the way the library's
// contract says (0 handles, non-0 status, no callbacks, version 0.0).
// Tests can install an in-process table instead (devlibInstallTable).
//
// All calls come from the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/xelblib.h"

// The library's entry points, one per function of xelblib.h.
struct DevlibTable {
  decltype(&xelbInit) init;
  decltype(&xelbShutdown) shutdown;
  decltype(&xelbGetVersion) getVersion;
  decltype(&xelbConfigure) configure;
  decltype(&xelbScanDevices) scanDevices;
  decltype(&xelbOpenDeviceList) openDeviceList;
  decltype(&xelbGetListEntry) getListEntry;
  decltype(&xelbCloseDeviceList) closeDeviceList;
  decltype(&xelbTypeFromName) typeFromName;
  decltype(&xelbOpenDevice) openDevice;
  decltype(&xelbAcquireExclusiveAccess) acquireExclusiveAccess;
  decltype(&xelbCloseDevice) closeDevice;
  decltype(&xelbOpenDeviceStream) openDeviceStream;
  decltype(&xelbCloseDeviceStream) closeDeviceStream;
  decltype(&xelbWriteDeviceStream) writeDeviceStream;
};

// The library handle the manager's start-up took from devlibInit; 0 before
// start-up and after shutdown. Written by the worker thread only; read by
// the DAQX stream, the Controller and the tunnels to reach the library.
extern std::atomic<XelbHandle> mgrLibraryHandle;

// Device types of the library.
constexpr int32_t kDeviceTypeCorvane = 5;
constexpr int32_t kDeviceTypeDaqx = 10;

// Uses table (copied) instead of loading libxelb.so; null returns to loading.
// Call before devlibInit.
void devlibInstallTable(const DevlibTable* table);

XelbHandle devlibInit();
// The file libxelb.so was loaded from; empty before devlibInit or with an
// installed table. Worker thread.
std::string devlibLoadedFile();
void devlibShutdown(XelbHandle library);
void devlibGetVersion(XelbHandle library, uint16_t* major, uint16_t* minor);
void devlibConfigure(XelbHandle library, uint32_t value);
void devlibScanDevices(XelbHandle library, int32_t deviceType, int32_t scanMode, uint32_t reserved,
                       uint32_t* scanStamp);
XelbHandle devlibOpenDeviceList(XelbHandle library, int32_t deviceType, uint32_t* count,
                                uint32_t scanStamp);
int32_t devlibGetListEntry(XelbHandle list, uint32_t index, char* name, uint32_t nameSize,
                           uint32_t* value);
void devlibCloseDeviceList(XelbHandle list);
int32_t devlibTypeFromName(const char* name, int32_t* deviceType);
XelbHandle devlibOpenDevice(XelbHandle library, const char* name, uint32_t reserved);
int32_t devlibAcquireExclusiveAccess(XelbHandle device, uint32_t timeoutMs);
void devlibCloseDevice(XelbHandle device);
XelbHandle devlibOpenDeviceStream(XelbHandle library, const char* name, XelbReadCallback callback,
                                  uint32_t option, uintptr_t context);
void devlibCloseDeviceStream(XelbHandle stream);
int32_t devlibWriteDeviceStream(XelbHandle stream, const uint8_t* bytes, uint32_t count);
