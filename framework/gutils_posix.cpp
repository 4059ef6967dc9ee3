// POSIX half of the trace, assertion and time utilities: the debug output is
// standard error, written with write(2) so that each line reaches the
// descriptor in one call and lines of different threads never interleave.
#include <errno.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "framework/gutils.h"

namespace {

// One write in the normal case; a signal or a full pipe may cut it short, and
// then the rest follows. Any other error (a reader that went away: EPIPE,
// with SIGPIPE ignored) loses the text, nothing else.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    const ssize_t written = write(fd, text, len);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    text += written;
    len -= static_cast<size_t>(written);
  }
}

}  // namespace

void DebugOutputWrite(const char* text, size_t len) { WriteAll(STDERR_FILENO, text, len); }

void StandardOutputWrite(const char* text, size_t len) { WriteAll(STDOUT_FILENO, text, len); }

void AssertReport(const char* file, int32_t line) {
  std::string text = "Assertion failed: ";
  text += file != nullptr ? file : "";
  text += '(';
  text += std::to_string(line);
  text += ")\n";
  DebugOutputWrite(text.data(), text.size());
}

void SleepMs(int32_t ms) {
  if (ms <= 0) {
    sched_yield();  // a 0 ms sleep gives up the rest of the time slice
    return;
  }
  timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep leaves what is still to sleep in remaining when a signal
  // interrupts it.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool LockObjectIsPrivate(int fd, const std::string& objectName, std::string* why) {
  struct stat status {};
  std::string reason;
  if (fstat(fd, &status) != 0) {
    reason = "cannot be examined";
  } else if (status.st_uid != geteuid()) {
    reason = "belongs to user " + std::to_string(static_cast<unsigned long>(status.st_uid));
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "may be written by other users";
  } else {
    return true;
  }
  if (why != nullptr) {
    *why = "Refusing the lock " + objectName + ": it " + reason + ".";
  }
  return false;
}
