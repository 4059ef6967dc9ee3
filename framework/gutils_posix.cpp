// POSIX half of the trace, assertion and time utilities: the assertion
// report, the sleep and the lock objects' checks. The lines themselves leave
// through the program's output (goutput).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "framework/goutput.h"
#include "framework/gutils.h"

void AssertReport(const char* file, int32_t line, const char* source) {
  std::string text = "Assertion failed: ";
  text += file != nullptr ? file : "";
  text += '(';
  text += std::to_string(line);
  text += ")\n";
  OutputWrite(OutputStream::kStandardError, text.data(), text.size(),
              OutputOrigin{OutputPriority::kError, source, line});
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

bool LockOpenFailedOnLink(int openError, const std::string& path, std::string* why) {
  // O_NOFOLLOW reports a final link as ELOOP, as it does a loop of links
  // further up the path: lstat tells the two apart.
  struct stat status {};
  if (openError != ELOOP || lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    return false;
  }
  if (why != nullptr) {
    *why = "Refusing the lock " + path + ": it is a symbolic link.";
  }
  return true;
}

int OpenRuntimeFolder(const std::string& folder, bool tighten, std::string* why) {
  int fd;
  do {
    fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  struct stat status {};
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW reports a final link as ELOOP; lstat tells it from a loop
    // further up the path, and a link to a folder from one to anything else.
    const bool link = lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    if (link) {
      *why = "is a symbolic link";
    } else if (error == ENOTDIR) {
      *why = "is not a folder";
    } else {
      *why = "cannot be opened: " + ErrnoText(error);
    }
    errno = error;
    return -1;
  }
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    *why = "cannot be examined: " + ErrnoText(error);
    close(fd);
    errno = error;
    return -1;
  }
  if (status.st_uid != geteuid()) {
    *why = "belongs to user " + std::to_string(static_cast<unsigned long>(status.st_uid));
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "may be written by other users";
  } else {
    if (tighten && (status.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
      const int error = errno;
      *why = "cannot be made private (mode 0700): " + ErrnoText(error);
      close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  close(fd);
  errno = EACCES;
  return -1;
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
