// Priority levels, POSIX half: a level is applied as the nice value of the
// calling thread (setpriority on its tid). An unprivileged process may not
// lower its nice value, so a refusal is returned but never stops the caller,
// and the level read back is the one last set.
#include <errno.h>
#include <sys/resource.h>

#include <cstdint>

#include "framework/gthread.h"
#include "framework/gthread_posix.h"
#include "framework/gutils.h"

namespace {

// Traces under the module name the threads' POSIX half has always used.
const char kModule[] = "gthread_posix";

// Per thread: the nice value the thread had when this code first looked at
// it (set by whoever made the thread: the creator's, or a library's own),
// the level that stands for it, and the level last set.
thread_local bool ownNiceKnown = false;
thread_local int ownNice = 0;
thread_local int32_t ownLevel = 1;
thread_local int32_t currentLevel = 1;

// The highest level that does not run the thread above its nice value: a
// thread between two levels counts as the lower one, so a lock of the upper
// level still raises it.
int32_t NiceToLevel(int nice) {
  for (int32_t level = 4; level > 0; --level) {
    if (LevelToNice(level) >= nice) return level;
  }
  return 0;
}

// Reads the calling thread's own nice value once.
void LearnOwnNice() {
  if (ownNiceKnown) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(SelfThreadId()));
  ownNice = nice == -1 && errno != 0 ? LevelToNice(1) : nice;
  ownLevel = NiceToLevel(ownNice);
  currentLevel = ownLevel;
  ownNiceKnown = true;
}

}  // namespace

int32_t ApplyLevel(pid_t tid, int32_t level) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), LevelToNice(level)) == 0 ? 0 : -1;
}

int32_t GetCurrentThreadLevel() {
  LearnOwnNice();
  return currentLevel;
}

int32_t SetCurrentThreadLevel(int32_t level) {
  if (!Assert(level >= 0 && level <= 4, kModule, __LINE__)) {
    return -1;
  }
  LearnOwnNice();
  currentLevel = level;
  // Back at its own level, a thread gets its own nice value back exactly.
  const int nice = level == ownLevel ? ownNice : LevelToNice(level);
  return setpriority(PRIO_PROCESS, static_cast<id_t>(SelfThreadId()), nice) == 0 ? 0 : -1;
}
