// A scripted in-process device library for the core tests: one handheld
// ("Corvane#1", type 5) and one DAQX endpoint ("DAQX#1", type 10), each step
// of which can be made to fail. Every call is logged in order, and the
// handles it gives out are counted so a test can see nothing stays open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/xelblib.h"

struct FakeDevlib {
  // Script (defaults: everything succeeds).
  bool corvanePresent = true;
  bool daqxPresent = true;
  XelbHandle deviceResult = 55;   // handle devlibOpenDevice gives
  int32_t exclusiveResult = 0;    // 0 = granted
  XelbHandle streamResult = 77;   // handle devlibOpenDeviceStream gives
  int32_t writeResult = 0;        // 0 = written
  // Runs inside devlibCloseDeviceStream (test thread), after it is logged.
  std::function<void(XelbHandle)> onCloseStream;

  // Record.
  std::vector<std::string> calls;  // "openDevice Corvane#1", "closeStream 77", ...
  XelbReadCallback callback = nullptr;
  uintptr_t context = 0;
  int openDevices = 0;  // opened minus closed
  int openDaqStreams = 0;
  int openLists = 0;
};

extern FakeDevlib fakeDevlib;

// Resets fakeDevlib, installs it as the device library, starts it and sets
// mgrLibraryHandle to its handle.
void fakeDevlibStart();
// Whether calls holds exactly `call` at least once / how many times.
int fakeDevlibCount(const std::string& call);
