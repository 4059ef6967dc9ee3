// POSIX half of the program's outputs: the sink writes to descriptor 1 or 2
// with write(2), or, when descriptor 2 is the journal, sends each message on
// it as one entry; and the clock of the time stamps.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/gjournal.h"
#include "framework/goutput.h"

namespace {

// systemd's own test (sd_journal_stream_fd's readers do the same): the
// service manager names the journal stream it connected by "DEV:INODE" in
// JOURNAL_STREAM; a descriptor is that stream when fstat finds both. A
// descriptor redirected since (a shell's 2>file) is not.
bool descriptorIsJournal(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char extra = 0;
  if (named == nullptr ||
      std::sscanf(named, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &extra) != 2) {
    return false;
  }
  struct stat status {};
  return fstat(fd, &status) == 0 && static_cast<uintmax_t>(status.st_dev) == device &&
         static_cast<uintmax_t>(status.st_ino) == inode;
}

void writeAll(int fd, const char* text, size_t len) {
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

}  // namespace

bool OutputSinkIsJournal(OutputStream stream) {
  // Standard output keeps its byte stream: dumps and captures are data, and
  // the journal stores its lines as they are.
  static const bool standardError = descriptorIsJournal(STDERR_FILENO);
  return stream == OutputStream::kStandardError && standardError;
}

void OutputSinkWrite(OutputStream stream, const char* text, size_t len,
                     const OutputOrigin& origin) {
  // A journal that does not take the entry (journald restarting) still has
  // the stream: the line goes there, as it would without the entry.
  if (OutputSinkIsJournal(stream) && SystemJournal().Write(text, len, origin)) {
    return;
  }
  writeAll(stream == OutputStream::kStandardOutput ? STDOUT_FILENO : STDERR_FILENO, text, len);
}

size_t OutputTimestamp(char* buffer) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char zone[8] = "+0000";
  strftime(zone, sizeof zone, "%z", &local);  // "+hhmm"
  const int length = std::snprintf(
      buffer, kOutputTimestampSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%.3s:%.2s ",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
      local.tm_sec, now.tv_nsec / 1000000L, zone, zone + 3);
  return length > 0 ? std::min(static_cast<size_t>(length), kOutputTimestampSize - 1) : 0;
}
