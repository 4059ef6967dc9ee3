#include "terminationsignals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// Self-pipe: [0] read end (event loop), [1] write end (handlers).
// Written once by TerminationSignalsInstall before the handlers exist;
// read-only afterwards.
int pipeFds[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  // Non-blocking: when the pipe is full a request is already pending.
  ssize_t written;
  do {
    written = write(pipeFds[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
  errno = savedErrno;
}

}  // namespace

bool TerminationSignalsInstall() {
  if (pipeFds[0] >= 0) {
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return false;
  }
  pipeFds[0] = fds[0];
  pipeFds[1] = fds[1];

  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signalNumber, &action, nullptr) != 0) {
      ok = false;
    }
  }
  return ok;
}

int TerminationSignalsReadFd() { return pipeFds[0]; }

int TerminationSignalsTake() {
  if (pipeFds[0] < 0) {
    return 0;
  }
  unsigned char bytes[64];
  int last = 0;
  for (;;) {
    const ssize_t n = read(pipeFds[0], bytes, sizeof bytes);
    if (n > 0) {
      last = bytes[n - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;  // empty (EAGAIN) or closed
  }
  return last;
}
