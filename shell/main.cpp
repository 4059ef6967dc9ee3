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
  // Protocol dumps go to standard output; line buffering gets each one to a
  // pipe as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CXelbDevMgrXApp::PrepareProcess(line);
  int qtArgc = 1;  // the options are ours: Qt sees the program name only
  CXelbDevMgrXApp app(qtArgc, argv);
  return app.InitInstance();
}
