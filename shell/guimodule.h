// The window lives in a module of its own (libxelbdevmgrx-gui.so, the
// xelbdevmgrx-gui package), loaded at run time only when a window is
// wanted, so that the bridge itself never maps a GUI toolkit. The module
// runs in this process and reads the manager's state directly; it takes the
// program's own symbols (the output, the manager, the signal pipe) from the
// executable, which exports them.
#pragma once

#include <string>

// The module's file, beside the program (its folder through /proc/self/exe).
constexpr char kGuiModuleFile[] = "libxelbdevmgrx-gui.so";
// Names another module file instead (tests, a build folder).
constexpr char kGuiModuleVariable[] = "XELBDEVMGRX_GUI_MODULE";
// The package that installs the module, named when it cannot be loaded.
constexpr char kGuiPackageName[] = "xelbdevmgrx-gui";

// The module's one entry point (C linkage): runs the window, with the
// manager on its worker thread, until it is closed or SIGINT, SIGTERM or
// SIGHUP arrives, and returns after the manager has shut down. abi is
// kGuiModuleAbi; a module of another abi returns kGuiRunWrongAbi at once
// and starts nothing. Otherwise returns 0. Main thread, once per process.
constexpr char kGuiRunSymbol[] = "xelbdevmgrxGuiRun";
constexpr int kGuiModuleAbi = 1;
constexpr int kGuiRunWrongAbi = -1;
using GuiRunFunction = int (*)(int abi);

// Loads the module (XELBDEVMGRX_GUI_MODULE when set, else kGuiModuleFile
// beside the program) and finds its entry. Null when either fails, error
// saying why (the loader's words). The module stays loaded for the life of
// the process. Main thread.
GuiRunFunction GuiModuleLoad(std::string* error);
