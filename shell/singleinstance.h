// The single-instance guard: an exclusive flock on a file named after the
// guard and the port, in a folder of the user's own whose place does not
// depend on the environment (so every start of the user, as a service or
// from any session, meets the same guard), held by the running instance for
// its whole life. One instance runs per user and port.
// The system releases it when the process ends, even by kill -9. The holder
// removes the file at its end while it still holds the lock; a taker, once
// its lock is granted, checks that the name still names the file it locked
// and otherwise opens it again, so two processes never hold two files of one
// name. A killed holder leaves its file, which the next taker reuses.
#pragma once

#include <cstdint>
#include <string>

// Names the folder of the locks and control sockets instead of the default.
constexpr char kRuntimeFolderVariable[] = "XELBDEVMGRX_RUNTIME_DIR";

class CSingleInstance {
 public:
  enum class Status {
    kFirst,           // the lock is ours
    kAlreadyRunning,  // another process holds it
    kFailed,          // the file could not be opened or locked, or is not ours
  };

  // Names the guard of name and port in folder (default: DefaultFolder());
  // locks nothing yet.
  CSingleInstance(const std::string& name, uint16_t port);
  CSingleInstance(const std::string& name, uint16_t port, const std::string& folder);
  // When the lock is held: removes the file, then releases the lock.
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // Makes the folder when missing (mode 0700) and refuses one that another
  // user could change; then opens the file (creating it when missing,
  // close-on-exec, never through a symbolic link) and tries to lock it
  // without waiting.
  Status Acquire();
  const std::string& Path() const { return path_; }

  // The folder named by XELBDEVMGRX_RUNTIME_DIR when set; else
  // "/run/user/<uid>" where it is the user's folder, else
  // "/tmp/xelbdevmgrx-<uid>", whatever XDG_RUNTIME_DIR says. The control
  // socket lives there too.
  static std::string DefaultFolder();
  // "<folder>/<name>.<port>.lock".
  static std::string PathFor(const std::string& name, uint16_t port,
                             const std::string& folder = DefaultFolder());

 private:
  // One open-and-lock of fileName in the folder open at folderFd; *again when
  // the locked file was removed meanwhile and the caller should open anew.
  Status LockFileIn(int folderFd, const std::string& fileName, bool* again);

  std::string folder_;
  std::string path_;
  int fd_ = -1;  // open while the lock is held
};
