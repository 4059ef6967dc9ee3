// Portable half of the threads and priority levels: the level tables and the
// run loops of GThread and GLiteThread. Thread creation, priorities and the
// OS mutex live in gthread_posix.cpp.
#include "framework/gthread.h"

#include <climits>
#include <cstdint>

#include "framework/gutils.h"

namespace {

const char kModule[] = "gthread";

constexpr int32_t kLevelCount = 5;
// System value and nice value of each level 0..4.
constexpr int32_t kOsPriority[kLevelCount] = {-1, 0, 1, 2, 15};
constexpr int32_t kNice[kLevelCount] = {5, 0, -5, -10, -15};

constexpr int32_t kPollMs = 10;        // destructors poll the running flag this often
constexpr int32_t kPauseMs = 10 + 30;  // GThread: pause between calls, at most

bool IsLevel(int32_t level) { return level >= 0 && level < kLevelCount; }

}  // namespace

int32_t LevelToOsPriority(int32_t level) {
  if (!Assert(IsLevel(level), kModule, __LINE__)) {
    return kOsPriority[1];
  }
  return kOsPriority[level];
}

int32_t OsPriorityToLevel(int32_t osPriority) {
  if (osPriority == INT32_MAX) {  // the system's error value
    return 0;
  }
  if (osPriority >= 15) {
    return 4;
  }
  if (osPriority >= 2) {
    return 3;
  }
  if (osPriority == 1) {
    return 2;
  }
  if (osPriority == 0) {
    return 1;
  }
  return 0;
}

int32_t LevelToNice(int32_t level) {
  if (!Assert(IsLevel(level), kModule, __LINE__)) {
    return kNice[1];
  }
  return kNice[level];
}

void ThreadYield() { SleepMs(10); }

// ---- GThread ----------------------------------------------------------------

GThread::GThread(GThreadFunction work, GThreadFunction start, GThreadFunction finish,
                 void* argument, bool once)
    : work_(work), start_(start), finish_(finish), argument_(argument), stop_(once), once_(once) {}

GThread::~GThread() {
  if (thread_ == nullptr) {
    return;  // never started: no run to wait for
  }
  stop_.store(true);
  wake_.Set();
  while (running_.load()) {
    SleepMs(kPollMs);
  }
  ThreadJoin(thread_);
  thread_ = nullptr;
}

bool GThread::Start(int32_t level) {
  if (!Assert(thread_ == nullptr, kModule, __LINE__)) {
    return true;  // already started; one object runs one thread
  }
  level_.store(level);
  running_.store(true);
  thread_ = ThreadCreate(&GThread::Run, this);
  if (thread_ == nullptr) {
    running_.store(false);
    return false;
  }
  return true;
}

bool GThread::SetLevel(int32_t level) {
  level_.store(level);
  if (thread_ == nullptr) {
    return true;  // applied by the thread itself when it starts
  }
  return ThreadSetLevel(thread_, level) == 0;
}

int32_t GThread::GetLevel() const { return level_.load(); }

void* GThread::Run(void* self) {
  GThread* thread = static_cast<GThread*>(self);
  SetCurrentThreadLevel(thread->level_.load());
  int32_t result = 0;
  if (thread->start_ != nullptr && thread->start_(thread->argument_) == 0) {
    Assert(false, kModule, __LINE__);
  } else {
    if (thread->work_ != nullptr) {
      for (;;) {
        if (!thread->once_ && thread->stop_.load()) {
          break;
        }
        result = thread->work_(thread->argument_);
        if (result == -1 || thread->once_) {
          break;
        }
        if (result == kGThreadAgain) {
          continue;
        }
        if (thread->stop_.load()) {
          break;
        }
        // The pause is an upper bound: a Wake (work arrived, or the
        // destructor's stop) ends it at once.
        thread->wake_.Wait(result == kGThreadWaitForWake ? GEvent::kForever : kPauseMs);
      }
    }
    if (thread->finish_ != nullptr && thread->finish_(thread->argument_) == 0) {
      Assert(false, kModule, __LINE__);
    }
  }
  thread->running_.store(false);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// ---- GLiteThread ------------------------------------------------------------

GLiteThread::GLiteThread(GThreadFunction work, GStopFunction stop, void* argument)
    : work_(work), stop_(stop), argument_(argument) {}

GLiteThread::~GLiteThread() {
  if (stop_ != nullptr) {
    stop_(argument_);
  }
  while (running_.load()) {
    SleepMs(kPollMs);
  }
  if (thread_ != nullptr) {
    ThreadJoin(thread_);
    thread_ = nullptr;
  }
}

bool GLiteThread::Start(int32_t level) {
  if (!Assert(thread_ == nullptr, kModule, __LINE__)) {
    return true;  // already started; one object runs one thread
  }
  level_.store(level);
  // Set before the thread exists, so a destructor that runs right after
  // Start waits for work instead of finding the flag still clear.
  running_.store(true);
  thread_ = ThreadCreate(&GLiteThread::Run, this);
  if (thread_ == nullptr) {
    running_.store(false);
    return false;
  }
  return true;
}

bool GLiteThread::SetLevel(int32_t level) {
  level_.store(level);
  if (thread_ == nullptr) {
    return true;  // applied by the thread itself when it starts
  }
  return ThreadSetLevel(thread_, level) == 0;
}

int32_t GLiteThread::GetLevel() const { return level_.load(); }

void* GLiteThread::Run(void* self) {
  GLiteThread* thread = static_cast<GLiteThread*>(self);
  SetCurrentThreadLevel(thread->level_.load());
  int32_t result = 0;
  if (thread->work_ != nullptr) {
    result = thread->work_(thread->argument_);
  }
  thread->running_.store(false);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
