// The application object: lets one instance run and, in that instance, runs
// the main dialog modally for the whole life of the process. The manager is
// started and stopped by the dialog.
#pragma once

#include <QApplication>

// Name of the single-instance guard.
constexpr char kInstanceMutexName[] = "__CXelbDevMgrXApp_mutex__";

class CXelbDevMgrXApp : public QApplication {
 public:
  // Process set-up that must come before the application object and before
  // any thread: chooses the offscreen platform when there is no display, and
  // installs the SIGINT / SIGTERM bridge.
  static void PrepareProcess();
  // True when Qt must be told to run offscreen: DISPLAY, WAYLAND_DISPLAY and
  // QT_QPA_PLATFORM all unset or empty (null stands for unset).
  static bool HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                     const char* qpaPlatform);

  CXelbDevMgrXApp(int& argc, char** argv);

  // Instance initialisation. A second instance ends at once and silently
  // (0). The first runs the main dialog until it is closed (Close, Escape,
  // window close, SIGINT, SIGTERM) and returns 0 only after the manager has
  // shut down. 1 when the guard could not be created (no window is shown).
  int InitInstance();
};
