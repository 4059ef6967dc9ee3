#include "xelbdevmgrxapp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "appicon.h"
#include "commandline.h"
#include "core/devmgr.h"
#include "core/hostoptions.h"
#include "devmgrxdlg.h"
#include "framework/goutput.h"
#include "framework/gutils.h"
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
  OutputWrite(OutputStream::kStandardError, line.constData(), static_cast<size_t>(line.size()));
  if (type == QtFatalMsg) {
    OutputFlush(kFinishOutputWaitMs);  // Qt ends the process next
  }
}
}  // namespace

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

void CXelbDevMgrXApp::PrepareProcess(const CommandLine& line) {
  hostOptionsSet(line.host);
  ConsoleSetQuiet(line.quiet);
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
  }
  dropRuntimeDirWarning = !isSet(std::getenv("XDG_RUNTIME_DIR"));
  qInstallMessageHandler(qtMessageToOutput);
  if (!CSignalBridge::Install()) {
    Trace(10, "Cannot install the SIGINT/SIGTERM/SIGHUP handlers.", kModule, __LINE__);
  }
  if (!OutputStart()) {
    Trace(10, "Cannot start the output threads: lines are written as they come.", kModule,
          __LINE__);
  }
}

void CXelbDevMgrXApp::FinishOutput() { OutputStop(kFinishOutputWaitMs); }

CXelbDevMgrXApp::CXelbDevMgrXApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("XelbDevMgrX"));
  setApplicationVersion(QStringLiteral(XELB_PROGRAM_VERSION));
  // The dialog hides itself and may be closed from the tray: the modal run,
  // not the window count, decides when the program ends.
  setQuitOnLastWindowClosed(false);
}

bool CXelbDevMgrXApp::RunsHeadless() {
  return platformName() == QLatin1String("offscreen") ||
         platformName() == QLatin1String("minimal");
}

int CXelbDevMgrXApp::InitInstance() {
  // Held until this function returns, after the manager has shut down.
  CSingleInstance guard(kInstanceMutexName);
  switch (guard.Acquire()) {
    case CSingleInstance::Status::kAlreadyRunning: {
      static const char kAnother[] =
          "xelbdevmgrx: another instance is already running for this user.\n";
      OutputWrite(OutputStream::kStandardError, kAnother, sizeof kAnother - 1);
      return kExitOk;
    }
    case CSingleInstance::Status::kFailed: {
      const std::string message = "Cannot create the single-instance lock " + guard.Path() + ".";
      TraceString(10, message, kModule, __LINE__);
      return kExitStartFailed;
    }
    case CSingleInstance::Status::kFirst:
      break;
  }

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
  return mgrStartFailed() ? kExitStartFailed : kExitOk;
}
