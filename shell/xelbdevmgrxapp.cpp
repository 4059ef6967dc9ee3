#include "xelbdevmgrxapp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "appicon.h"
#include "commandline.h"
#include "core/capture.h"
#include "core/controlsocket.h"
#include "core/devmgr.h"
#include "core/hostoptions.h"
#include "device/daqiox.h"
#include "devmgrxdlg.h"
#include "displayprobe.h"
#include "framework/goutput.h"
#include "framework/gutils.h"
#include "serviceunit.h"
#include "signalbridge.h"
#include "singleinstance.h"

namespace {
const char kModule[] = "xelbdevmgrxapp";

// How often a headless run looks whether the manager's start-up failed.
constexpr int kStartFailedPollMs = 100;
// How long the end of the process waits for queued lines to be written.
constexpr int32_t kFinishOutputWaitMs = 2000;

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// Set before Qt starts, read on any thread that Qt logs from.
bool dropRuntimeDirWarning = false;

// --capture and --capture-size, kept from PrepareProcess for InitInstance.
std::string capturePath;
uint64_t captureSizeBytes = 0;
constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

// Starts the capture, and records into capturePath when one was asked for.
// It runs even without a file, idle, following only the state a live
// capture through the control socket begins with (the host served, the
// streams open). False (traced) when the file cannot be opened.
// Writes a line of the program's own to standard error.
void writeLine(const std::string& line, OutputPriority priority, int sourceLine) {
  OutputWrite(OutputStream::kStandardError, line.data(), line.size(),
              OutputOrigin{priority, __FILE__, sourceLine});
}

// Opens the --capture file (when given) and starts the capture; false, with
// *error set, when the file cannot be opened.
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
    writeLine(lost, OutputPriority::kWarning, __LINE__);
  }
  TraceString(10, "Capturing both sides to " + sink->Name() + ".", kModule, __LINE__,
              OutputPriority::kNotice);
  captureStart();
  captureAttach(std::move(sink));
  return true;
}

// Qt's own messages leave through the program's standard error like every
// trace line, so that a reader who stalls never holds up the thread Qt logs
// from. Without XDG_RUNTIME_DIR (a service, a CI machine) Qt warns at every
// start that the variable is unset, then makes a private folder of its own,
// which is all the program needs: that one warning is dropped.
void qtMessageToOutput(QtMsgType type, const QMessageLogContext& context,
                       const QString& message) {
  if (dropRuntimeDirWarning && type == QtWarningMsg &&
      message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) {
    return;
  }
  const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
  OutputPriority priority = OutputPriority::kInfo;
  if (type == QtWarningMsg) {
    priority = OutputPriority::kWarning;
  } else if (type == QtCriticalMsg || type == QtFatalMsg) {
    priority = OutputPriority::kError;
  }
  // Qt's context names the file by its __FILE__ (static), or nothing.
  OutputWrite(OutputStream::kStandardError, line.constData(), static_cast<size_t>(line.size()),
              OutputOrigin{priority, context.file, context.file != nullptr ? context.line : -1});
  if (type == QtFatalMsg) {
    OutputFlush(kFinishOutputWaitMs);  // Qt ends the process next
  }
}
}  // namespace

std::string CXelbDevMgrXApp::UnreachableDisplayText(const char* display,
                                                    const char* waylandDisplay) {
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

bool CXelbDevMgrXApp::HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                             const char* qpaPlatform) {
  return !isSet(display) && !isSet(waylandDisplay) && !isSet(qpaPlatform);
}

void CXelbDevMgrXApp::OpenStandardDescriptors() {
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

bool CXelbDevMgrXApp::NamedDisplayAnswers(const char* display, const char* waylandDisplay,
                                          const char* runtimeDir) {
  return (isSet(waylandDisplay) &&
          WaylandDisplayAnswers(waylandDisplay, isSet(runtimeDir) ? runtimeDir : "")) ||
         (isSet(display) && XDisplayAnswers(display));
}

void CXelbDevMgrXApp::PrepareProcess(const CommandLine& line) {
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
  if (line.headless) {
    // The same run as without a display, whatever display there is.
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (HeadlessPlatformNeeded(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                    std::getenv("QT_QPA_PLATFORM"))) {
    // Without a display Qt would abort; the program runs the same way
    // offscreen (the dialog exists, hides, and the manager serves hosts).
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (!isSet(std::getenv("QT_QPA_PLATFORM")) &&
             !NamedDisplayAnswers(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                  std::getenv("XDG_RUNTIME_DIR"))) {
    // A display that is gone (a service that imported a stale DISPLAY, a
    // closed SSH forwarding) would make Qt abort: the hosts are served
    // headless instead, and the user is told.
    const std::string line =
        UnreachableDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
    OutputWrite(OutputStream::kStandardError, line.data(), line.size(),
                OutputOrigin{OutputPriority::kWarning, __FILE__, __LINE__});
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  dropRuntimeDirWarning = !isSet(std::getenv("XDG_RUNTIME_DIR"));
  qInstallMessageHandler(qtMessageToOutput);
  if (!CSignalBridge::Install()) {
    Trace(10, "Cannot install the SIGINT/SIGTERM/SIGHUP handlers.", kModule, __LINE__,
          OutputPriority::kWarning);
  }
  if (!OutputStart()) {
    Trace(10, "Cannot start the output threads: lines are written as they come.", kModule,
          __LINE__, OutputPriority::kWarning);
  }
}

void CXelbDevMgrXApp::FinishOutput() { OutputStop(kFinishOutputWaitMs); }

CXelbDevMgrXApp::CXelbDevMgrXApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("XelbDevMgrX"));
  setApplicationVersion(QStringLiteral(XELB_PROGRAM_VERSION));
  // The dialog hides itself and may be closed from the tray: the modal run,
  // not the window count, decides when the program ends.
  setQuitOnLastWindowClosed(false);
  // The raster engine hands large image operations to the global thread
  // pool (the dialog's first paint does: its group-box frames), whose threads
  // then wait 30 s for more. At exit QApplication's destructor waits for each
  // to finish, but a finished pool thread frees its thread data only after
  // that wait has returned, racing the end of the process, so LeakSanitizer's
  // final check can find that block unreferenced. Pool threads that end as
  // soon as their work is done are long gone by the time the program ends.
  QThreadPool::globalInstance()->setExpiryTimeout(0);
}

bool CXelbDevMgrXApp::RunsHeadless() {
  return platformName() == QLatin1String("offscreen") ||
         platformName() == QLatin1String("minimal");
}

int CXelbDevMgrXApp::InitInstance() {
  // A unit's instance without its options file would run with nothing set.
  const std::string missingOptions = MissingOptionsFileText();
  if (!missingOptions.empty()) {
    writeLine(missingOptions, OutputPriority::kError, __LINE__);
    return kExitNotRetried;
  }
  // Held until this function returns, after the manager has shut down.
  const uint16_t port = hostOptionsGet().port;
  CSingleInstance guard(kInstanceMutexName, port);
  switch (guard.Acquire()) {
    case CSingleInstance::Status::kAlreadyRunning: {
      // From a shell the other instance serves the user, and the start did
      // its job; a unit's start failed and must not be restarted.
      if (RunsUnderServiceManager()) {
        writeLine(PortAlreadyServedUnitText(port), OutputPriority::kError, __LINE__);
        return kExitNotRetried;
      }
      writeLine("xelbdevmgrx: another instance is already running for this user on port " +
                    std::to_string(port) + ".\n",
                OutputPriority::kNotice, __LINE__);
      return kExitOk;
    }
    case CSingleInstance::Status::kFailed: {
      const std::string message = "Cannot create the single-instance lock " + guard.Path() + ".";
      TraceString(10, message, kModule, __LINE__, OutputPriority::kError);
      return kExitStartFailed;
    }
    case CSingleInstance::Status::kFirst:
      break;
  }
  std::string captureError;
  if (!startCapture(&captureError)) {
    // The same file would fail the same way at every restart of a unit.
    if (RunsUnderServiceManager()) {
      writeLine(CaptureNotWritableUnitText(capturePath, captureError), OutputPriority::kError,
                __LINE__);
      return kExitNotRetried;
    }
    return kExitStartFailed;
  }
  // Beside the lock, which is ours: a failure is traced and the bridge runs.
  controlServerStart(CSingleInstance::DefaultFolder(), port);

  setWindowIcon(shellAppIcon());
  auto dialog = std::make_unique<CXelbDevMgrXDlg>();
  CSignalBridge bridge;
  CXelbDevMgrXDlg* target = dialog.get();
  QObject::connect(&bridge, &CSignalBridge::terminationRequested, target,
                   [target](int) { target->EndModalRun(); });
  // Headless, no one could close the dialog of a manager that serves
  // nothing: a failed start-up ends the run (the shutdown still runs in
  // full below), so a service manager sees the failure.
  QTimer startWatch;
  if (RunsHeadless()) {
    // Watched only until the start-up is decided: once the loop runs, the
    // timer stops, so an idle program does not wake for it.
    QObject::connect(&startWatch, &QTimer::timeout, target, [target, &startWatch] {
      if (mgrStartFailed()) {
        target->EndModalRun();
      } else if (mgrLoopPasses() > 0 || mgrFinished()) {
        startWatch.stop();
      }
    });
    startWatch.start(kStartFailedPollMs);
  }
  dialog->DoModal();
  startWatch.stop();
  // Stops the worker thread and so the manager; returns once it has shut down.
  dialog.reset();
  captureStop();  // after the manager: every frame of the run is written
  controlServerStop();  // after the capture: a live capture gets every frame
  if (!mgrStartFailed()) {
    return kExitOk;
  }
  // After every trace line of the start-up and the shutdown: the cause and
  // what to do, in one plain line.
  const std::string why = mgrStartFailureText();
  if (!why.empty()) {
    const std::string line = "xelbdevmgrx: " + why + "\n";
    OutputWrite(OutputStream::kStandardError, line.data(), line.size(),
                OutputOrigin{OutputPriority::kError, __FILE__, __LINE__});
  }
  return kExitStartFailed;
}
