#include "singleinstance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/gutils.h"

namespace {
const char kModule[] = "singleinstance";
}  // namespace

CSingleInstance::CSingleInstance(const std::string& name, uint16_t port)
    : CSingleInstance(name, port, DefaultFolder()) {}

CSingleInstance::CSingleInstance(const std::string& name, uint16_t port,
                                 const std::string& folder)
    : folder_(folder), path_(PathFor(name, port, folder)) {}

CSingleInstance::~CSingleInstance() {
  if (fd_ >= 0) {
    // Removed while still locked: a taker that opened the file before checks,
    // once its lock is granted, that the name still names the file it locked.
    unlink(path_.c_str());
    close(fd_);
  }
}

CSingleInstance::Status CSingleInstance::Acquire() {
  if (fd_ >= 0) {
    return Status::kFirst;
  }
  // The folder is the user's own: one that another user made (or may
  // write) could hold guards of theirs, and is refused like such a file; a
  // link is not followed; one the user made readable by others is made
  // private. Each refusal says why.
  if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    TraceString(10, "Cannot make the runtime folder " + folder_ + ": " + ErrnoText(errno) + ".",
                kModule, __LINE__, OutputPriority::kError);
    return Status::kFailed;
  }
  // A folder named in XELBDEVMGRX_RUNTIME_DIR keeps the mode it was given
  // (one shared on purpose, say); the default one is the user's alone.
  const char* named = std::getenv(kRuntimeFolderVariable);
  const bool tighten = named == nullptr || folder_ != named;
  std::string folderProblem;
  const int folderFd = OpenRuntimeFolder(folder_, tighten, &folderProblem);
  if (folderFd < 0) {
    TraceString(10, "Refusing the runtime folder " + folder_ + ": it " + folderProblem + ".",
                kModule, __LINE__, OutputPriority::kError);
    return Status::kFailed;
  }
  const std::string fileName = path_.substr(path_.rfind('/') + 1);
  Status status = Status::kFailed;
  // Each round that fails the last check follows a removal by the holder
  // before; far fewer rounds than this are ever needed.
  for (int round = 0; round < 1000; ++round) {
    bool again = false;
    status = LockFileIn(folderFd, fileName, &again);
    if (!again) {
      break;
    }
  }
  close(folderFd);
  return status;
}

CSingleInstance::Status CSingleInstance::LockFileIn(int folderFd, const std::string& fileName,
                                                    bool* again) {
  *again = false;
  int fd;
  do {
    // O_CLOEXEC: a child process must not inherit the lock and keep it after
    // we die. O_NOFOLLOW: /tmp is shared; never write through someone's link.
    fd = openat(folderFd, fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::string why;
    if (LockOpenFailedOnLink(errno, path_, &why)) {
      TraceString(10, why, kModule, __LINE__, OutputPriority::kError);
    }
    return Status::kFailed;
  }
  // A file another user planted (or made writable for all) could be held or
  // swapped by them: it is not our guard.
  std::string why;
  if (!LockObjectIsPrivate(fd, path_, &why)) {
    TraceString(10, why, kModule, __LINE__, OutputPriority::kError);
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
  // The holder before may have removed the file between our open and our
  // lock: a lock on a file no longer under the name guards nothing.
  struct stat locked {};
  struct stat named {};
  if (fstat(fd, &locked) != 0 ||
      fstatat(folderFd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
    close(fd);
    *again = true;
    return Status::kFailed;
  }
  fd_ = fd;
  return Status::kFirst;
}

std::string CSingleInstance::DefaultFolder() {
  // Named on purpose only: a separate set of bridges (a test run) keeps its
  // locks and control sockets apart from the user's everyday ones.
  const char* named = std::getenv(kRuntimeFolderVariable);
  if (named != nullptr && named[0] != '\0') {
    return named;
  }
  // Not XDG_RUNTIME_DIR: a service, a login session and a shell without it
  // would each meet a guard of their own. The user's runtime folder where
  // the system made one (a service with a private /tmp still sees it),
  // else a folder of the user's own in /tmp.
  const std::string uid = std::to_string(static_cast<unsigned long>(getuid()));
  const std::string runtime = "/run/user/" + uid;
  struct stat info;
  if (stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid()) {
    return runtime;
  }
  return "/tmp/xelbdevmgrx-" + uid;
}

std::string CSingleInstance::PathFor(const std::string& name, uint16_t port,
                                     const std::string& folder) {
  return folder + "/" + name + "." + std::to_string(port) + ".lock";
}
