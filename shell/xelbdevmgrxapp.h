// The program's process, from main to its exit status, without any GUI
// toolkit: the command line's options taken over, the signals, the output's
// threads, the single-instance guard, the capture and the control socket,
// and the run itself, headless (headlessrun.h) or with the window, which
// lives in a module loaded at run time (guimodule.h).
#pragma once

#include <string>

struct CommandLine;

// Name of the single-instance guard.
constexpr char kInstanceMutexName[] = "__CXelbDevMgrXApp_mutex__";

class CAppProcess {
 public:
  // First thing in main, before any file is opened: a standard descriptor
  // (0, 1 or 2) that the parent left closed is opened on /dev/null, so that
  // no later descriptor (the signal pipe, a socket) takes its number and
  // receives dumps or trace lines.
  static void OpenStandardDescriptors();
  // Process set-up that must come before any thread: the command line's
  // host options and quiet switch, SIGPIPE ignored (a dump or trace line
  // whose reader went away is lost, nothing else), the SIGINT / SIGTERM /
  // SIGHUP self-pipe; then the output's writer threads, so that no thread
  // ever waits for a reader of standard output or error. Returns whether the
  // run wants the window (WindowWanted); when the display named by DISPLAY /
  // WAYLAND_DISPLAY does not answer, says so in one line on standard error
  // and returns false.
  static bool PrepareProcess(const CommandLine& line);
  // Last thing before the process ends: waits a bounded time (2 s) for the
  // lines still queued to be written, then gives up on a stalled reader.
  static void FinishOutput();

  // Whether the window is wanted: not with --headless, not on a platform
  // without a screen (QT_QPA_PLATFORM offscreen or minimal), not without a
  // display (HeadlessPlatformNeeded), not when the display named does not
  // answer (QT_QPA_PLATFORM unset; then *unreachable is set). Null stands
  // for unset.
  static bool WindowWanted(bool headlessOption, const char* display, const char* waylandDisplay,
                           const char* qpaPlatform, const char* runtimeDir, bool* unreachable);
  // True when no display is named at all: DISPLAY, WAYLAND_DISPLAY and
  // QT_QPA_PLATFORM all unset or empty (null stands for unset).
  static bool HeadlessPlatformNeeded(const char* display, const char* waylandDisplay,
                                     const char* qpaPlatform);
  // With DISPLAY or WAYLAND_DISPLAY set (null stands for unset): whether one
  // of the displays they name answers (a Wayland name is looked up in
  // runtimeDir).
  static bool NamedDisplayAnswers(const char* display, const char* waylandDisplay,
                                  const char* runtimeDir);
  // The line said on standard error when no named display answers.
  static std::string UnreachableDisplayText(const char* display, const char* waylandDisplay);

  // The run of the first instance. A second instance for the same port says
  // on standard error that another one runs and ends at once (kExitOk); on a
  // desktop (window true) it first asks the running one to bring its window
  // forward (the control socket's "show"). The first runs until SIGINT,
  // SIGTERM or SIGHUP, or until the window is closed, and returns only after
  // the manager has shut down:
  // kExitOk, or kExitStartFailed when the manager's start-up failed
  // (headless, a failed start-up ends the run by itself; on a desktop the
  // window stays). After a failed start-up the last line on standard error
  // says why and what to do. kExitStartFailed also when the guard could not
  // be created or the capture file cannot be opened. With window true and no
  // window module to load, one line names the package to install and the
  // run is headless.
  static int RunInstance(bool window);
};
