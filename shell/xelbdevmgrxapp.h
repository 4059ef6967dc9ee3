// The application object: lets one instance run and, in that instance, runs
// the main dialog modally for the whole life of the process. The manager is
// started and stopped by the dialog.
#pragma once

#include <QApplication>
#include <string>

struct CommandLine;

// Name of the single-instance guard.
constexpr char kInstanceMutexName[] = "__CXelbDevMgrXApp_mutex__";

class CXelbDevMgrXApp : public QApplication {
 public:
  // First thing in main, before any file is opened: a standard descriptor
  // (0, 1 or 2) that the parent left closed is opened on /dev/null, so that
  // no later descriptor (the signal pipe, a socket) takes its number and
  // receives dumps or trace lines.
  static void OpenStandardDescriptors();
  // Process set-up that must come before the application object and before
  // any thread: the command line's host options and quiet switch, SIGPIPE
  // ignored (a dump or trace line whose reader went away is lost, nothing
  // else), the offscreen platform when there is no display or --headless was
  // given, or when the display named by DISPLAY / WAYLAND_DISPLAY does not
  // answer (said in one line on standard error), Qt's messages sent to
  // standard error through the program's output (its warning about an unset
  // XDG_RUNTIME_DIR dropped), and the SIGINT / SIGTERM / SIGHUP bridge; then
  // the output's writer threads, so that no thread ever waits for a reader of
  // standard output or error.
  static void PrepareProcess(const CommandLine& line);
  // Last thing before the process ends: waits a bounded time (2 s) for the
  // lines still queued to be written, then gives up on a stalled reader.
  static void FinishOutput();
  // True when Qt must be told to run offscreen: DISPLAY, WAYLAND_DISPLAY and
  // QT_QPA_PLATFORM all unset or empty (null stands for unset).
  static bool HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                     const char* qpaPlatform);
  // With DISPLAY or WAYLAND_DISPLAY set (null stands for unset): whether one
  // of the displays they name answers (a Wayland name is looked up in
  // runtimeDir). PrepareProcess runs offscreen when none does.
  static bool NamedDisplayAnswers(const char* display, const char* waylandDisplay,
                                  const char* runtimeDir);
  // The line said on standard error when no named display answers.
  static std::string UnreachableDisplayText(const char* display, const char* waylandDisplay);

  CXelbDevMgrXApp(int& argc, char** argv);

  // Instance initialisation. A second instance for the same port says on
  // standard error that another one runs and ends at once (kExitOk). The first runs the main
  // dialog until it is closed (Close, Escape, window close, SIGINT, SIGTERM,
  // SIGHUP) and returns only after the manager has shut down: kExitOk, or
  // kExitStartFailed when the manager's start-up failed. Without a display
  // (offscreen) a failed start-up ends the run by itself, since no one could
  // close the dialog; on a desktop the dialog stays. After a failed start-up
  // the last line on standard error says why and what to do.
  // kExitStartFailed also when the guard could not be created (no window is
  // shown).
  int InitInstance();

  // Whether Qt runs without a display (the offscreen platform).
  static bool RunsHeadless();
};
