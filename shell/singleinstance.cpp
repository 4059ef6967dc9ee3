#include "singleinstance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/gutils.h"

namespace {
const char kModule[] = "singleinstance";
}  // namespace

CSingleInstance::CSingleInstance(const std::string& name) : path_(PathFor(name)) {}

CSingleInstance::~CSingleInstance() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

CSingleInstance::Status CSingleInstance::Acquire() {
  if (fd_ >= 0) {
    return Status::kFirst;
  }
  int fd;
  do {
    // O_CLOEXEC: a child process must not inherit the lock and keep it after
    // we die. O_NOFOLLOW: /tmp is shared; never write through someone's link.
    fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::string why;
    if (LockOpenFailedOnLink(errno, path_, &why)) {
      TraceString(10, why, kModule, __LINE__);
    }
    return Status::kFailed;
  }
  // A file another user planted (or made writable for all) could be held or
  // swapped by them: it is not our guard.
  std::string why;
  if (!LockObjectIsPrivate(fd, path_, &why)) {
    TraceString(10, why, kModule, __LINE__);
    close(fd);
    return Status::kFailed;
  }
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? Status::kAlreadyRunning : Status::kFailed;
  }
  fd_ = fd;
  return Status::kFirst;
}

std::string CSingleInstance::PathFor(const std::string& name) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtimeDir != nullptr && runtimeDir[0] != '\0') ? runtimeDir : "/tmp";
  return dir + "/" + name + "." + std::to_string(static_cast<unsigned long>(getuid())) + ".lock";
}
