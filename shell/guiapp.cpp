#include "guiapp.h"

#include <QThreadPool>
#include <cstdlib>
#include <memory>

#include "appicon.h"
#include "core/controlshow.h"
#include "devmgrxdlg.h"
#include "framework/goutput.h"
#include "signalbridge.h"
#include "threadwake.h"

namespace {

// How long a fatal message waits for queued lines before Qt ends the process.
constexpr int32_t kFatalFlushWaitMs = 2000;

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
    OutputFlush(kFatalFlushWaitMs);  // Qt ends the process next
  }
}

// Before the application object: Qt logs while it starts.
int& installMessageHandler(int& argc) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  dropRuntimeDirWarning = runtimeDir == nullptr || runtimeDir[0] == '\0';
  qInstallMessageHandler(qtMessageToOutput);
  return argc;
}

}  // namespace

CXelbDevMgrXApp::CXelbDevMgrXApp(int& argc, char** argv)
    : QApplication(installMessageHandler(argc), argv) {
  setApplicationName(QStringLiteral("XelbDevMgrX"));
  setApplicationVersion(QStringLiteral(XELB_PROGRAM_VERSION));
  // The dialog may hide itself and be closed from the tray: the modal run,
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

void CXelbDevMgrXApp::RunWindow() {
  setWindowIcon(shellAppIcon());
  auto dialog = std::make_unique<CXelbDevMgrXDlg>();
  CSignalBridge bridge;
  CXelbDevMgrXDlg* target = dialog.get();
  QObject::connect(&bridge, &CSignalBridge::terminationRequested, target,
                   [target](int) { target->EndModalRun(); });
  // A second start asks through the control socket, whose thread only
  // wakes this one.
  CThreadWake showRequest([target] { target->ShowStatusWindow(); });
  controlSetShowHandler([](void* wake) { static_cast<CThreadWake*>(wake)->Wake(); },
                        &showRequest);
  dialog->DoModal();
  controlSetShowHandler(nullptr, nullptr);
  // Stops the worker thread and so the manager; returns once it has shut down.
  dialog.reset();
}
