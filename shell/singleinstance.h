// The single-instance guard: an exclusive flock on a file named after the
// guard and the user id, held by the running instance for its whole life.
// The system releases it when the process ends, even by kill -9. The file is
// never removed (removing it would let two processes lock two different
// files of the same name).
#pragma once

#include <string>

class CSingleInstance {
 public:
  enum class Status {
    kFirst,           // the lock is ours
    kAlreadyRunning,  // another process holds it
    kFailed,          // the file could not be opened or locked, or is not ours
  };

  // Names the guard; locks nothing yet.
  explicit CSingleInstance(const std::string& name);
  // Releases the lock (when held) by closing the file.
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // Opens (creating it when missing, close-on-exec, never through a symbolic
  // link) and tries to lock the file without waiting.
  Status Acquire();
  const std::string& Path() const { return path_; }

  // "$XDG_RUNTIME_DIR/<name>.<uid>.lock", or under /tmp when XDG_RUNTIME_DIR
  // is unset or empty.
  static std::string PathFor(const std::string& name);

 private:
  std::string path_;
  int fd_ = -1;  // open while the lock is held
};
