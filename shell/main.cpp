// XelbDevMgrX: bridges a host program on TCP port 38144 and the handheld.
#include <cstdio>
#include <string>
#include <vector>

#include "commandline.h"
#include "xelbdevmgrxapp.h"

int main(int argc, char* argv[]) {
  CXelbDevMgrXApp::OpenStandardDescriptors();
  const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.action != CommandLine::Action::kRun) {
    return CommandLineAnswer(line);
  }
  CXelbDevMgrXApp::PrepareProcess(line);
  int qtArgc = 1;  // the options are ours: Qt sees the program name only
  CXelbDevMgrXApp app(qtArgc, argv);
  const int status = app.InitInstance();
  // The last trace lines reach a reader before the process ends, unless the
  // reader has stalled: then the process ends anyway.
  CXelbDevMgrXApp::FinishOutput();
  return status;
}
