// XelbDevMgrX: bridges a host program on TCP port 38144 and the handheld.
#include <cstdio>

#include "xelbdevmgrxapp.h"

int main(int argc, char* argv[]) {
  // Protocol dumps go to standard output; line buffering gets each one to a
  // pipe as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CXelbDevMgrXApp::PrepareProcess();
  CXelbDevMgrXApp app(argc, argv);
  return app.InitInstance();
}
