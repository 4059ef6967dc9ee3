// POSIX half of the program's outputs: the sink writes to descriptor 1 or 2
// with write(2).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "framework/goutput.h"

void OutputSinkWrite(OutputStream stream, const char* text, size_t len) {
  const int fd = stream == OutputStream::kStandardOutput ? STDOUT_FILENO : STDERR_FILENO;
  // A signal or a tty may cut a write short: the rest follows. Any other
  // error (a reader that went away: EPIPE, with SIGPIPE ignored) loses the
  // text, nothing else.
  while (len > 0) {
    const ssize_t written = write(fd, text, len);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor the parent left non-blocking: wait as a blocking one
        // would, so that a full pipe delays the text instead of losing it.
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
          continue;
        }
      }
      return;
    }
    text += written;
    len -= static_cast<size_t>(written);
  }
}
