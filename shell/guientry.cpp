// The window module's entry point (guimodule.h): the only symbol the
// program looks up in libxelbdevmgrx-gui.so.
#include "guimodule.h"
#include "guiapp.h"

extern "C" __attribute__((visibility("default"))) int xelbdevmgrxGuiRun(int abi) {
  if (abi != kGuiModuleAbi) {
    return kGuiRunWrongAbi;
  }
  static char programName[] = "xelbdevmgrx";
  static char* qtArgv[] = {programName, nullptr};
  int qtArgc = 1;  // the options are the program's: Qt sees its name only
  CXelbDevMgrXApp app(qtArgc, qtArgv);
  app.RunWindow();
  return 0;
}
