// Threads, portable half: starting a thread object once at its level, the
// wait for its run's end, and the run loops of GThread and GLiteThread.
// Thread creation and joining live in gthread_posix.cpp.
#include "framework/gthread.h"

#include <cstdint>

#include "framework/gutils.h"

namespace {

const char kModule[] = "gthread";

constexpr int32_t kPollMs = 10;        // destructors poll the running flag this often
constexpr int32_t kPauseMs = 10 + 30;  // GThread: pause between calls, at most

}  // namespace

// ---- GThreadBase --------------------------------------------------------------

GThreadBase::~GThreadBase() = default;

bool GThreadBase::Start(int32_t level, size_t stackBytes) {
  if (!Assert(thread_ == nullptr, kModule, __LINE__)) {
    return true;  // already started; one object runs one thread
  }
  level_.store(level);
  // Set before the thread exists, so a destructor that runs right after
  // Start waits for the run instead of finding the flag still clear.
  running_.store(true);
  thread_ = ThreadCreate(&GThreadBase::Run, this, stackBytes);
  if (thread_ == nullptr) {
    running_.store(false);
    return false;
  }
  return true;
}

bool GThreadBase::SetLevel(int32_t level) {
  level_.store(level);
  if (thread_ == nullptr) {
    return true;  // applied by the thread itself when it starts
  }
  return ThreadSetLevel(thread_, level) == 0;
}

int32_t GThreadBase::GetLevel() const { return level_.load(); }

void GThreadBase::LetGo() {
  if (thread_ == nullptr || fate_.exchange(kLetGo) == kRunEnded) {
    delete this;  // no run to wait for, or it has ended: the join is immediate
  }
  // Otherwise the run deletes the object when it ends (Run).
}

void GThreadBase::WaitForRunEnd() {
  if (thread_ == nullptr) {
    return;  // never started: no run to wait for
  }
  while (running_.load()) {
    SleepMs(kPollMs);
  }
  ThreadJoin(thread_);
  thread_ = nullptr;
}

void* GThreadBase::Run(void* self) {
  GThreadBase* thread = static_cast<GThreadBase*>(self);
  SetCurrentThreadLevel(thread->level_.load());
  const int32_t result = thread->Body();
  thread->running_.store(false);
  // The owner may have let the object go meanwhile: then it is this
  // thread's to destroy, and nobody else touches it any more.
  if (thread->fate_.exchange(kRunEnded) == kLetGo) {
    delete thread;
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// ---- GThread ----------------------------------------------------------------

GThread::GThread(GThreadFunction work, GThreadFunction start, GThreadFunction finish,
                 void* argument, bool once)
    : work_(work), start_(start), finish_(finish), argument_(argument), stop_(once), once_(once) {}

GThread::~GThread() {
  stop_.store(true);
  wake_.Set();
  WaitForRunEnd();
}

int32_t GThread::Body() {
  int32_t result = 0;
  if (start_ != nullptr && start_(argument_) == 0) {
    Assert(false, kModule, __LINE__);
    return result;
  }
  if (work_ != nullptr) {
    for (;;) {
      if (!once_ && stop_.load()) {
        break;
      }
      result = work_(argument_);
      if (result == -1 || once_) {
        break;
      }
      if (result == kGThreadAgain) {
        continue;
      }
      if (stop_.load()) {
        break;
      }
      // The pause is an upper bound: a Wake (work arrived, or the
      // destructor's stop) ends it at once.
      wake_.Wait(result == kGThreadWaitForWake ? GEvent::kForever : kPauseMs);
    }
  }
  if (finish_ != nullptr && finish_(argument_) == 0) {
    Assert(false, kModule, __LINE__);
  }
  return result;
}

// ---- GLiteThread ------------------------------------------------------------

GLiteThread::GLiteThread(GThreadFunction work, GStopFunction stop, void* argument)
    : work_(work), stop_(stop), argument_(argument) {}

GLiteThread::~GLiteThread() {
  if (stop_ != nullptr) {
    stop_(argument_);
  }
  WaitForRunEnd();
}

int32_t GLiteThread::Body() { return work_ != nullptr ? work_(argument_) : 0; }
