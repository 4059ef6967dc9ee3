// The application object of the window module: runs the main dialog for the
// whole run of the program. The manager is started and stopped by the
// dialog. The process around it (guard, capture, control socket, exit
// status) is the program's own (xelbdevmgrxapp.h).
#pragma once

#include <QApplication>

class CXelbDevMgrXApp : public QApplication {
 public:
  // Qt's messages are sent to standard error through the program's output
  // (its warning about an unset XDG_RUNTIME_DIR dropped) from here on.
  CXelbDevMgrXApp(int& argc, char** argv);

  // Runs the main dialog until it is closed (Close, Escape, window close,
  // the tray's Quit, SIGINT, SIGTERM, SIGHUP) and returns only after the
  // manager has shut down. Call once.
  void RunWindow();

  // Whether Qt runs without a display (the offscreen platform).
  static bool RunsHeadless();
};
