#include "xelbdevmgrxapp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commandline.h"
#include "controlclient.h"
#include "record/capture.h"
#include "core/controlsocket.h"
#include "core/devmgr.h"
#include "hostlink/hostoptions.h"
#include "device/daqiox.h"
#include "displayprobe.h"
#include "framework/goutput.h"
#include "framework/gutils.h"
#include "guimodule.h"
#include "headlessrun.h"
#include "serviceunit.h"
#include "singleinstance.h"
#include "terminationsignals.h"

namespace {
const char kModule[] = "xelbdevmgrxapp";

// How long the end of the process waits for queued lines to be written.
constexpr int32_t kFinishOutputWaitMs = 2000;

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// --capture and --capture-size, kept from PrepareProcess for RunInstance.
std::string capturePath;
uint64_t captureSizeBytes = 0;
constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

void writeStandardError(const std::string& line, OutputPriority priority, int sourceLine) {
  OutputWrite(OutputStream::kStandardError, line.data(), line.size(),
              OutputOrigin{priority, __FILE__, sourceLine});
}

// Starts the capture, and records into capturePath when one was asked for.
// It runs even without a file, idle, following only the state a live
// capture through the control socket begins with (the host served, the
// streams open). False (traced), with *error set, when the file cannot be
// opened.
bool startCapture(std::string* error) {
  if (capturePath.empty()) {
    captureStart();
    return true;
  }
  std::unique_ptr<CaptureSink> sink = captureOpenFileSink(capturePath, captureSizeBytes, error);
  if (sink == nullptr) {
    TraceString(10, "Cannot open the capture file " + capturePath + ": " + *error + ".", kModule,
                __LINE__, OutputPriority::kError);
    return false;
  }
  const std::string lost = CaptureInPrivateTmpText(capturePath);
  if (!lost.empty()) {
    writeStandardError(lost, OutputPriority::kWarning, __LINE__);
  }
  TraceString(10, "Capturing both sides to " + sink->Name() + ".", kModule, __LINE__,
              OutputPriority::kNotice);
  captureStart();
  captureAttach(std::move(sink));
  return true;
}

// A platform that draws nothing on a screen: the run is headless.
bool screenlessPlatform(const char* qpaPlatform) {
  if (!isSet(qpaPlatform)) {
    return false;
  }
  // "offscreen", "minimal", or either with options after a colon.
  const std::string name = std::string(qpaPlatform).substr(0, std::strcspn(qpaPlatform, ":"));
  return name == "offscreen" || name == "minimal";
}

// The window, from its module; headless after one line when the module
// cannot be loaded.
void runWindowOrHeadless() {
  std::string error;
  const GuiRunFunction run = GuiModuleLoad(&error);
  if (run == nullptr) {
    writeStandardError(std::string("xelbdevmgrx: no window without the ") + kGuiPackageName +
                           " package (" + error + "): running headless (no dialog, no tray "
                           "icon); install it, or give --headless to start headless without "
                           "this line.\n",
                       OutputPriority::kWarning, __LINE__);
    HeadlessRun();
    return;
  }
  if (run(kGuiModuleAbi) == kGuiRunWrongAbi) {
    writeStandardError(std::string("xelbdevmgrx: the ") + kGuiPackageName +
                           " package is of another version: running headless (no dialog, no "
                           "tray icon).\n",
                       OutputPriority::kWarning, __LINE__);
    HeadlessRun();
  }
}
}  // namespace

std::string CAppProcess::UnreachableDisplayText(const char* display, const char* waylandDisplay) {
  std::string named;
  if (isSet(waylandDisplay)) {
    named = std::string("WAYLAND_DISPLAY=") + waylandDisplay;
  }
  if (isSet(display)) {
    named += (named.empty() ? "DISPLAY=" : " nor DISPLAY=") + std::string(display);
  }
  const bool both = isSet(waylandDisplay) && isSet(display);
  return "xelbdevmgrx: no display answers at " + named +
         ": running headless (no dialog, no tray icon); unset " + (both ? "them" : "it") +
         " or give --headless to start headless without this line.\n";
}

bool CAppProcess::HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                         const char* qpaPlatform) {
  return !isSet(display) && !isSet(waylandDisplay) && !isSet(qpaPlatform);
}

bool CAppProcess::WindowWanted(bool headlessOption, const char* display,
                               const char* waylandDisplay, const char* qpaPlatform,
                               const char* runtimeDir, bool* unreachable) {
  *unreachable = false;
  if (headlessOption || screenlessPlatform(qpaPlatform) ||
      HeadlessPlatformNeeded(display, waylandDisplay, qpaPlatform)) {
    return false;
  }
  // A platform named by QT_QPA_PLATFORM is Qt's to open.
  if (!isSet(qpaPlatform) && !NamedDisplayAnswers(display, waylandDisplay, runtimeDir)) {
    // A display that is gone (a service that imported a stale DISPLAY, a
    // closed SSH forwarding): the hosts are served headless instead.
    *unreachable = true;
    return false;
  }
  return true;
}

void CAppProcess::OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // open takes the lowest free number, which is fd once the lower ones are
    // open; dup2 covers a lower one that could not be opened.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool CAppProcess::NamedDisplayAnswers(const char* display, const char* waylandDisplay,
                                      const char* runtimeDir) {
  return (isSet(waylandDisplay) &&
          WaylandDisplayAnswers(waylandDisplay, isSet(runtimeDir) ? runtimeDir : "")) ||
         (isSet(display) && XDisplayAnswers(display));
}

bool CAppProcess::PrepareProcess(const CommandLine& line) {
  hostOptionsSet(line.host);
  // The units pass options as one variable split at spaces, which cannot
  // carry a name with spaces: the environment may give it instead.
  const char* deviceFromEnvironment = std::getenv("XELBDEVMGRX_DEVICE");
  daqSetDeviceName(!line.device.empty() || !isSet(deviceFromEnvironment) ? line.device
                                                                         : deviceFromEnvironment);
  // A capture on standard output would be corrupted by the dumps.
  ConsoleSetQuiet(line.quiet || line.capturePath == "-");
  OutputSetTimestamps(line.timestamps);
  capturePath = line.capturePath;
  captureSizeBytes = line.captureSizeMb * kBytesPerMegabyte;
  // Writes to a pipe or socket whose reader went away fail with EPIPE
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  bool unreachable = false;
  const bool window =
      WindowWanted(line.headless, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                   std::getenv("QT_QPA_PLATFORM"), std::getenv("XDG_RUNTIME_DIR"), &unreachable);
  if (unreachable) {
    writeStandardError(
        UnreachableDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")),
        OutputPriority::kWarning, __LINE__);
  }
  if (!TerminationSignalsInstall()) {
    Trace(10, "Cannot install the SIGINT/SIGTERM/SIGHUP handlers.", kModule, __LINE__,
          OutputPriority::kWarning);
  }
  if (!OutputStart()) {
    Trace(10, "Cannot start the output threads: lines are written as they come.", kModule,
          __LINE__, OutputPriority::kWarning);
  }
  return window;
}

void CAppProcess::FinishOutput() { OutputStop(kFinishOutputWaitMs); }

int CAppProcess::RunInstance(bool window) {
  // A unit's instance without its options file would run with nothing set.
  const std::string missingOptions = MissingOptionsFileText();
  if (!missingOptions.empty()) {
    writeStandardError(missingOptions, OutputPriority::kError, __LINE__);
    return kExitNotRetried;
  }
  // Held until this function returns, after the manager has shut down.
  const uint16_t port = hostOptionsGet().port;
  CSingleInstance guard(kInstanceMutexName, port);
  switch (guard.Acquire()) {
    case CSingleInstance::Status::kAlreadyRunning:
      // From a shell the other instance serves the user, and the start did
      // its job; a unit's start failed and must not be restarted.
      if (RunsUnderServiceManager()) {
        writeStandardError(PortAlreadyServedUnitText(port), OutputPriority::kError, __LINE__);
        return kExitNotRetried;
      }
      if (window) {
        // The running one brings its window forward; a headless one ignores
        // the request, and so does this start.
        std::string ignored;
        controlClientShow(CSingleInstance::DefaultFolder(), port, &ignored);
      }
      writeStandardError("xelbdevmgrx: another instance is already running for this user on "
                         "port " + std::to_string(port) + ".\n",
                         OutputPriority::kNotice, __LINE__);
      return kExitOk;
    case CSingleInstance::Status::kFailed:
      TraceString(10, "Cannot create the single-instance lock " + guard.Path() + ".", kModule,
                  __LINE__, OutputPriority::kError);
      return kExitStartFailed;
    case CSingleInstance::Status::kFirst:
      break;
  }
  std::string captureError;
  if (!startCapture(&captureError)) {
    // The same file would fail the same way at every restart of a unit.
    if (RunsUnderServiceManager()) {
      writeStandardError(CaptureNotWritableUnitText(capturePath, captureError), OutputPriority::kError,
                __LINE__);
      return kExitNotRetried;
    }
    return kExitStartFailed;
  }
  // Beside the lock, which is ours: a failure is traced and the bridge runs.
  controlServerStart(CSingleInstance::DefaultFolder(), port);
  if (window) {
    runWindowOrHeadless();
  } else {
    HeadlessRun();
  }
  captureStop();        // after the manager: every frame of the run is written
  controlServerStop();  // after the capture: a live capture gets every frame
  if (!mgrStartFailed()) {
    return kExitOk;
  }
  // After every trace line of the start-up and the shutdown: the cause and
  // what to do, in one plain line.
  const std::string why = mgrStartFailureText();
  if (!why.empty()) {
    writeStandardError("xelbdevmgrx: " + why + "\n", OutputPriority::kError, __LINE__);
  }
  return kExitStartFailed;
}
