// The manager main loop. Runs on the worker thread from start-up to
// shutdown; every other module is reached through its own operations, in a
// fixed order per pass. While the worker waits between passes, host bytes
// get their pass at once on the thread that received them (one thread woken
// per request instead of two); passes never overlap (mgrPassLock).
#include "core/devmgr.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "device/appsession.h"
#include "record/counters.h"
#include "hostlink/hostconnection.h"
#include "protocol/hostsession.h"
#include "hostlink/managerstate.h"
#include "hostlink/mgrstatus.h"
#include "hostlink/mgrwake.h"
#include "core/servicenotify.h"
#include "device/daqiox.h"
#include "device/devlib.h"
#include "framework/gevent.h"
#include "framework/gthread.h"
#include "framework/gutils.h"
#include "protocol/controller.h"
#include "protocol/discarded.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "protocol/limited.h"

std::atomic<bool> mgrStopFlag{false};
std::atomic<bool> mgrConnectRequest{false};
std::atomic<bool> mgrDisconnectRequest{false};

namespace {

const char kModule[] = "devmgr";

std::atomic<bool> startFailed{false};
GMutex startFailureGuard;
std::string startFailure GUARDED_BY(startFailureGuard);  // why the start-up failed
std::atomic<bool> finished{false};
std::atomic<uint64_t> loopPasses{0};
std::atomic<uint64_t> hostBytePasses{0};  // of them, made on the receive thread

constexpr uint32_t kTransferSize = 10000;  // bytes moved per pass, at most
constexpr int32_t kIdleSleepMs = 10;  // the longest wait while something moves on its own

// Commands and argument that return the sessions to their start modes.
constexpr int32_t kCommandDaqMode = 1;
constexpr int32_t kCommandSplashMode = 2;
constexpr int32_t kStartModeArgument = 1000;

void traceVersion(XelbHandle library) {
  uint16_t major = 0;
  uint16_t minor = 0;
  devlibGetVersion(library, &major, &minor);
  counterSetLibrary(devlibLoadedFile(), major, minor);
  char line[80];
  std::snprintf(line, sizeof line, "XelbDevMgr is linked to libXelb version %02d.%02d .", major,
                minor);
  Trace(10, line, kModule, __LINE__);
}

// While no host is served, a session moved away from its start mode (by the
// host's session switch) is sent back once it is idle.
void returnSessionsToStartModes() REQUIRES(mgrPassLock) {
  if (appSessionMode(&appSessionSplash) == 1) {
    if (appSessionIsIdle(&appSessionSplash)) {
      appSessionPost(&appSessionSplash, kCommandSplashMode, kStartModeArgument);
    }
    appSessionRelease(&appSessionSplash);
  }
  if (appSessionMode(&appSessionDaq) == 2) {
    if (appSessionIsIdle(&appSessionDaq)) {
      appSessionPost(&appSessionDaq, kCommandDaqMode, kStartModeArgument);
    }
    appSessionRelease(&appSessionDaq);
  }
}

// What the loop's own state machines stand at: a pass that changes it may
// have set up more work for the next pass.
struct ProgressMark {
  uint8_t controllerState;
  uint8_t controllerStep;
  int32_t daqState;
  int32_t splashState;
  int32_t daqMode;
  int32_t splashMode;

  bool operator==(const ProgressMark& other) const {
    return controllerState == other.controllerState && controllerStep == other.controllerStep &&
           daqState == other.daqState && splashState == other.splashState &&
           daqMode == other.daqMode && splashMode == other.splashMode;
  }
};

ProgressMark progressMark() REQUIRES(mgrPassLock) {
  return {controllerState(),       controllerCurrentStep(),         appSessionDaq.state,
          appSessionSplash.state,  appSessionMode(&appSessionDaq),  appSessionMode(&appSessionSplash)};
}

// How long the wait at the end of a pass may last, in ms. Every event that
// can give the loop work (host bytes, a host arriving or leaving, Connect,
// Disconnect, stop) ends it at once; the time-out only matters for what
// moves on without telling us.
int32_t closingWaitMs(bool serving, const ProgressMark& before) REQUIRES(mgrPassLock) {
  if (mgrConnectRequest.load() || mgrDisconnectRequest.load()) {
    return 0;
  }
  const ProgressMark after = progressMark();
  if (!(after == before)) {
    return 0;  // a step was taken: the next one may follow at once
  }
  const bool sessionsIdle = appSessionIsIdle(&appSessionDaq) && appSessionIsIdle(&appSessionSplash);
  const bool settled =
      serving ? controllerState() == kControllerIdle
              : appSessionMode(&appSessionDaq) == 1 && appSessionMode(&appSessionSplash) == 2;
  if (sessionsIdle && settled) {
    return GEvent::kForever;  // nothing changes until one of the events
  }
  return kIdleSleepMs;  // something waits on what does not wake the loop
}

// One pass of the loop runs under mgrPassLock, on the worker thread or, when
// host bytes arrive while the worker waits between passes, on the receive
// thread (runPassForHostBytes): the framer, the Controller, the sessions and
// the loop's own state below are only ever touched by one pass at a time.
// The host change count last followed.
uint32_t passChangeCount GUARDED_BY(mgrPassLock) = 0;
// The loop runs: outside passes may go.
bool passesAllowed GUARDED_BY(mgrPassLock) = false;
int32_t passLevel GUARDED_BY(mgrPassLock) = 0;  // the worker's priority level

// One pass: steps 1 to 6, then the wait step 7 asks for, in ms (0: go on at
// once; GEvent::kForever: until woken). The user's requests (steps 1 and 2)
// are taken on the worker only: daqOpen and daqClose never run on the
// receive thread, whenever the request was made.
int32_t runPass(bool onWorker) REQUIRES(mgrPassLock) {
  static uint8_t transfer[kTransferSize];  // under mgrPassLock

  loopPasses.fetch_add(1, std::memory_order_relaxed);
  const ProgressMark passStart = progressMark();
  // 1, 2: the user's requests; both in one pass close first, then open.
  if (onWorker && mgrDisconnectRequest.load()) {
    daqClose();
    mgrDisconnectRequest.store(false);
  }
  if (onWorker && mgrConnectRequest.load()) {
    daqOpen();
    mgrConnectRequest.store(false);
    mgrStatusChanged();  // "Connecting" ends, whatever the open did
  }

  // 3: host bytes into the host byte queue, never past its capacity.
  hostTransferReceived(transfer, kTransferSize);

  // 4: follow the host. A change count that moved means a host left (and
  // maybe another arrived): the old session always ends first. A host that
  // left takes with it what it sent, the framer's state built from it, and
  // what was meant for it; only then
  // may the next host be served (the server waits for the hand-over, so the
  // state reads false after every departure). Count 0 is a failed read.
  uint32_t changeCount = 0;
  const bool attached = hostAttachedGet(&changeCount);
  if (changeCount != passChangeCount) {
    hostSessionClose();
    if (!attached && changeCount != 0) {
      // The next host starts as the first did: no half-assembled packet,
      // INIT window or reply count of the one that left is ever joined to
      // its bytes, and no command of the old host is left in hand.
      framerInit();
      controllerClear();
      daqForgetAwaitedReplies();
      hostConnectionHandOver(changeCount);
    }
  }
  if (attached) {
    hostSessionOpen();
  } else {
    hostSessionClose();
  }
  passChangeCount = changeCount;

  // 5: the protocol while a host is served; otherwise the sessions go home.
  const bool serving = hostSessionIsOpen();
  if (serving) {
    protocolStep();
  } else {
    returnSessionsToStartModes();
  }

  // 6: both sessions advance every pass.
  appSessionStep(&appSessionDaq);
  appSessionStep(&appSessionSplash);
  const bool stillServing = hostSessionIsOpen();

  // A host that ended its stream waits (on the receive thread) until
  // everything it sent has been handled: no byte left in either buffer and
  // no command in the Controller's hands. It stays attached meanwhile; a
  // pass that did not serve it (a failed read of the attached state) has
  // handled nothing.
  if (hostInputEndPending() && stillServing && hostBytesReceivedPending() == 0 &&
      hostBytesAvailable() == 0 && controllerState() == kControllerIdle) {
    hostInputHandled();
  }

  // 7: wait only when there is nothing to do, and only until there is
  // (or until the count of discarded host bytes is due).
  const int32_t reportMs = discardedReportDue();
  if (stillServing && (hostBytesAvailable() & 0xFFFFu) != 0) {
    return 0;
  }
  int32_t waitMs = closingWaitMs(stillServing, passStart);
  if (reportMs >= 0 && (waitMs < 0 || reportMs < waitMs)) {
    waitMs = std::max<int32_t>(reportMs, 1);
  }
  return waitMs;
}

// The pass runner offered to the receive thread: a pass only when no other
// pass runs and no user request waits (Connect and Disconnect stay on the
// worker). Work the pass leaves (more bytes, a step that may follow, a
// report that falls due) is the worker's: it is woken for it. A pass that
// leaves nothing lets the worker sleep on.
//
// Only the steady state runs here: the worker has followed the host that
// sent the bytes (its session is open, no arrival or departure waits), so
// such a pass never closes a session or hands the connection over, which
// wait for other threads.
bool runPassForHostBytes() {
  GMutexTryLock pass(mgrPassLock);
  if (!pass.Held() || !passesAllowed) {
    return false;
  }
  // Looked at under the lock; a request made later still waits for the
  // worker, which its request woke (runPass takes requests there only).
  if (mgrStopFlag.load() || mgrConnectRequest.load() || mgrDisconnectRequest.load()) {
    return false;
  }
  uint32_t changeCount = 0;
  if (!hostAttachedGet(&changeCount) || changeCount != passChangeCount || !hostSessionIsOpen()) {
    return false;
  }
  hostBytePasses.fetch_add(1, std::memory_order_relaxed);
  // The pass runs at the worker's level: what it calls (the library, which
  // starts its stream threads at the caller's level) meets the level it
  // would meet on the worker. The receive thread keeps that level from its
  // first pass on: it does the loop's work from then, and going back up
  // after every pass would cost two system calls per request.
  if (GetCurrentThreadLevel() != passLevel) SetCurrentThreadLevel(passLevel);
  if (runPass(false) != GEvent::kForever) {
    mgrWake();
  }
  return true;
}

void runLoop(uint32_t changeCount) EXCLUDES(mgrPassLock) {
  {
    GMutexLock pass(mgrPassLock);
    passChangeCount = changeCount;
    passLevel = GetCurrentThreadLevel();
    passesAllowed = true;
  }
  mgrSetPassRunner(runPassForHostBytes);
  while (!mgrStopFlag.load()) {
    int32_t waitMs = 0;
    {
      GMutexLock pass(mgrPassLock);
      waitMs = runPass(true);
    }
    if (waitMs != 0) {
      mgrWaitForWork(waitMs);
    }
  }
  mgrSetPassRunner(nullptr);
  // A pass already begun on the receive thread ends before the shutdown.
  GMutexLock pass(mgrPassLock);
  passesAllowed = false;
}

}  // namespace

int32_t mgrMain() {
  traceThreshold.store(1);
  Trace(10, "XelbDevMgr version 1.35 is starting up.", kModule, __LINE__, OutputPriority::kNotice);

  const XelbHandle library = devlibInit();
  mgrLibraryHandle.store(library);
  traceVersion(library);
  devlibConfigure(library, 1);
  const bool deviceAttached = library == 0 || daqDeviceAttached(library);
  if (!deviceAttached) {
    TraceString(10, "No Corvane named \"" + daqDeviceName() + "\" is attached.", kModule,
                __LINE__, OutputPriority::kError);
  }

  {
    // No pass runs before the loop starts; the lock is what the modules'
    // start-up asks for.
    GMutexLock pass(mgrPassLock);
    appSessionInit(&appSessionDaq, 0);
    appSessionInit(&appSessionSplash, 1);
    framerInit();
    controllerInit();
    limitedReset();
    discardedReset();
  }
  sharedStateInit();

  uint32_t changeCount = 0;
  hostAttachedGet(&changeCount);

  const bool listening = hostConnectionOpen();
  if (listening && library != 0 && deviceAttached) {
    // Only now is the start-up whole: hosts are served from here on.
    const std::string where = hostConnectionListeningText();
    TraceString(10, "\n Listening for hosts on " + where + ".\n", kModule, __LINE__,
                OutputPriority::kNotice);
    serviceNotifyReady("Serving hosts on " + where);
    runLoop(changeCount);
  } else {
    Trace(10, "ERROR initializing XelbDevMgr.\n", kModule, __LINE__, OutputPriority::kError);
    {
      // The first cause in the order of the start-up.
      GMutexLock guard(startFailureGuard);
      if (library == 0) {
        startFailure =
            "the device library libxelb.so could not be started (the lines above say why): "
            "install it beside the program or on the library path, or name it with XELB_LIB.";
      } else if (!deviceAttached) {
        startFailure = "no Corvane named \"" + daqDeviceName() +
                       "\" is attached: attach it, or give --device the name of one that is.";
      } else {
        startFailure = hostConnectionOpenProblem();
      }
    }
    startFailed.store(true);
  }

  serviceNotifyStopping();
  Trace(10, "XelbDevMgr is shutting down.", kModule, __LINE__, OutputPriority::kNotice);
  {
    // The loop has ended: no pass runs any more (outside passes ended with
    // it); the lock is what the modules' shutdown asks for.
    GMutexLock pass(mgrPassLock);
    hostSessionClose();
    limitedReportNotShown();
    discardedReportNow();
  }
  hostConnectionClose();
  {
    GMutexLock pass(mgrPassLock);
    daqClose();
    appSessionClose(&appSessionDaq);
    appSessionClose(&appSessionSplash);
  }
  if (mgrLibraryHandle.load() != 0) {
    devlibShutdown(mgrLibraryHandle.load());
  }
  mgrLibraryHandle.store(0);
  finished.store(true);
  return 0;
}

bool mgrStartFailed() { return startFailed.load(); }

std::string mgrStartFailureText() {
  GMutexLock guard(startFailureGuard);
  return startFailure;
}

bool mgrFinished() { return finished.load(); }

uint64_t mgrLoopPasses() { return loopPasses.load(std::memory_order_relaxed); }

uint64_t mgrHostBytePasses() { return hostBytePasses.load(std::memory_order_relaxed); }

int32_t mgrThreadEntry(void* /*argument*/) { return mgrMain(); }

void mgrStop(void* /*argument*/) {
  mgrStopFlag.store(true);
  mgrWake();
}

void mgrRequestConnect() {
  mgrConnectRequest.store(true);
  mgrWake();
  mgrStatusChanged();
}

void mgrRequestDisconnect() {
  mgrDisconnectRequest.store(true);
  mgrWake();
}
