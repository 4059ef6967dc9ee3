// Threads, POSIX half: pthreads made joinable, joined (or, by their own
// thread, detached), their level applied through their kernel id, and the
// cached kernel ids of the calling thread and process.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "framework/gthread.h"
#include "framework/gthread_posix.h"

namespace {

// Every lock and unlock needs the caller's ids; asking the kernel each time
// costs a system call apiece. They are cached, and forgotten in a forked
// child, whose one thread has new ids.
thread_local pid_t cachedThreadId = 0;
std::atomic<pid_t> cachedProcessId{0};

void ForgetIdsInChild() {
  cachedThreadId = 0;
  cachedProcessId.store(0);
}

void WatchForks() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
  (void)registered;
}

}  // namespace

pid_t SelfThreadId() {
  if (cachedThreadId == 0) {
    WatchForks();
    cachedThreadId = gettid();
  }
  return cachedThreadId;
}

pid_t SelfProcessId() {
  pid_t id = cachedProcessId.load();
  if (id == 0) {
    WatchForks();
    id = getpid();
    cachedProcessId.store(id);
  }
  return id;
}

// ---- Threads ----------------------------------------------------------------

struct GThreadOS {
  pthread_t handle{};
  std::atomic<pid_t> tid{0};  // set by the thread while it runs, 0 otherwise
  void* (*run)(void*) = nullptr;
  void* argument = nullptr;
  // Set by the thread itself (ThreadJoin on its own thread) before run
  // returns: nobody joins it, so it frees the record on its way out.
  bool detached = false;
};

namespace {

void* ThreadEntry(void* record) {
  GThreadOS* thread = static_cast<GThreadOS*>(record);
  thread->tid.store(gettid());
  void* result = thread->run(thread->argument);
  thread->tid.store(0);
  if (thread->detached) {
    delete thread;
  }
  return result;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

GThreadOS* ThreadCreate(void* (*run)(void*), void* argument, size_t stackBytes) {
  GThreadOS* thread = new (std::nothrow) GThreadOS;
  if (thread == nullptr) {
    return nullptr;
  }
  thread->run = run;
  thread->argument = argument;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete thread;
    return nullptr;
  }
  bool created = stackBytes == 0 || pthread_attr_setstacksize(&attributes, stackBytes) == 0;
  created = created && pthread_create(&thread->handle, &attributes, &ThreadEntry, thread) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void ThreadJoin(GThreadOS* thread) {
  if (thread == nullptr) {
    return;
  }
  if (pthread_equal(thread->handle, pthread_self())) {
    // Destroyed by its own thread: nobody can wait for it, and ThreadEntry
    // still uses the record, so the thread is detached and frees the record
    // when it ends.
    thread->detached = true;
    pthread_detach(thread->handle);
    return;
  }
  pthread_join(thread->handle, nullptr);
  delete thread;
}

int32_t ThreadSetLevel(GThreadOS* thread, int32_t level) {
  if (thread == nullptr || level < 0 || level > 4) {
    return -1;
  }
  const pid_t tid = thread->tid.load();
  if (tid == 0) {
    return -1;
  }
  return ApplyLevel(tid, level);
}
