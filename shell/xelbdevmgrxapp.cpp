#include "xelbdevmgrxapp.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "appicon.h"
#include "devmgrxdlg.h"
#include "framework/gutils.h"
#include "signalbridge.h"
#include "singleinstance.h"

namespace {
const char kModule[] = "xelbdevmgrxapp";

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }
}  // namespace

bool CXelbDevMgrXApp::HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                             const char* qpaPlatform) {
  return !isSet(display) && !isSet(waylandDisplay) && !isSet(qpaPlatform);
}

void CXelbDevMgrXApp::PrepareProcess() {
  if (HeadlessPlatformNeeded(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                             std::getenv("QT_QPA_PLATFORM"))) {
    // Without a display Qt would abort; the program runs the same way
    // offscreen (the dialog exists, hides, and the manager serves hosts).
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  if (!CSignalBridge::Install()) {
    Trace(10, "Cannot install the SIGINT/SIGTERM handlers.", kModule, __LINE__);
  }
}

CXelbDevMgrXApp::CXelbDevMgrXApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("XelbDevMgrX"));
  setApplicationVersion(QStringLiteral("1.0"));
  // The dialog hides itself and may be closed from the tray: the modal run,
  // not the window count, decides when the program ends.
  setQuitOnLastWindowClosed(false);
}

int CXelbDevMgrXApp::InitInstance() {
  // Held until this function returns, after the manager has shut down.
  CSingleInstance guard(kInstanceMutexName);
  switch (guard.Acquire()) {
    case CSingleInstance::Status::kAlreadyRunning:
      return 0;
    case CSingleInstance::Status::kFailed: {
      const std::string message = "Cannot create the single-instance lock " + guard.Path() + ".";
      TraceString(10, message, kModule, __LINE__);
      return 1;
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
  dialog->DoModal();
  // Stops the worker thread and so the manager; returns once it has shut down.
  dialog.reset();
  return 0;
}
