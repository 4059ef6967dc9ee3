// XelbDevMgrX: bridges a host program on TCP port 38144 and the handheld.
// The program itself carries no GUI toolkit: the window is a module loaded
// at run time when a display is there (guimodule.h).
#include <string>
#include <vector>

#include "xelbdevmgrxapp.h"
#include "commandline.h"

int main(int argc, char* argv[]) {
  CAppProcess::OpenStandardDescriptors();
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.action != CommandLine::Action::kRun) {
    return CommandLineAnswer(line);
  }
  const bool window = CAppProcess::PrepareProcess(line);
  const int status = CAppProcess::RunInstance(window);
  // The last trace lines reach a reader before the process ends, unless the
  // reader has stalled: then the process ends anyway.
  CAppProcess::FinishOutput();
  return status;
}
