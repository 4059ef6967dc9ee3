// xelbhost: runs host actions in order on one connection and prints every
// packet, decoded.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/xelbhost/commands.h"
#include "tools/xelbhost/connection.h"
#include "tools/xelbhost/replay.h"
#include "tools/xelbhost/session.h"

namespace {

// Set by the signal handler and handed by reference to the replay or the session, which poll it
// between their waits.
std::atomic<bool> interrupted{false};

// Stores one flag and does nothing more, because very little is allowed inside a signal handler.
void onSignal(int) { interrupted.store(true); }

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: a wait returns at once
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// Looks for a replay first, since that command has its own options and parser. Status 2 means a
// bad command line and 3 a failed connection; help gives 0, and otherwise the replay or the
// session supplies the status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (isReplayCommand(args)) {
    ReplayOptions replay;
    if (!parseReplayCommandLine(args, &replay, &error)) {
      std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
      return 2;
    }
    if (replay.help) {
      std::fputs(kReplayUsage, stdout);
      return 0;
    }
    installSignalHandlers();
    return runReplay(replay, interrupted);
  }
  Options options;
  if (!parseCommandLine(args, &options, &error)) {
    std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Installed before connecting, so from here on SIGINT and SIGTERM set the flag instead of ending
  // the process.
  installSignalHandlers();
  Connection connection;
  if (!connection.Connect(options.host, options.port, &error)) {
    std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
    return 3;
  }
  Session session(options, interrupted);
  return session.Run(&connection);
}
