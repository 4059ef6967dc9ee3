// Lock contracts the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these attributes; other compilers ignore them.
//
// A mutex that the analysis knows is a GMutex; a member it protects says
// GUARDED_BY(thatMutex); a function that must be called with it held says
// REQUIRES(thatMutex), one that takes it itself EXCLUDES(thatMutex). A lock
// held for a scope is a GMutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define XELB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define XELB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) XELB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY XELB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) XELB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) XELB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) XELB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) XELB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) XELB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) XELB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) XELB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) XELB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) XELB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) XELB_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) XELB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS XELB_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows about. Not recursive.
class CAPABILITY("mutex") GMutex {
 public:
  void lock() ACQUIRE() { mutex.lock(); }
  void unlock() RELEASE() { mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
  // Tells the analysis that the calling thread holds this mutex, where it
  // cannot see it (a callback run under the lock by its caller). Checks
  // nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // The mutex underneath, for a std::condition_variable (through
  // GMutexLock::Native).
  std::mutex& Native() { return mutex; }

 private:
  std::mutex mutex;
};

// Holds a GMutex for a scope; may let it go and take it again midway (a
// wait). A std::condition_variable waits on Native(): the analysis treats
// the mutex as held across the wait, which is true when the wait returns.
class SCOPED_CAPABILITY GMutexLock {
 public:
  explicit GMutexLock(GMutex& mutex) ACQUIRE(mutex) : lock(mutex.Native()) {}
  ~GMutexLock() RELEASE() {}
  GMutexLock(const GMutexLock&) = delete;
  GMutexLock& operator=(const GMutexLock&) = delete;

  void Unlock() RELEASE() { lock.unlock(); }
  void Lock() ACQUIRE() { lock.lock(); }
  std::unique_lock<std::mutex>& Native() { return lock; }

 private:
  std::unique_lock<std::mutex> lock;
};

// Tries a GMutex once, for a scope; the scope may use what the mutex guards
// only where Held() said true (the analysis checks that: the code goes in an
// `if (lock.Held())` or after an `if (!lock.Held()) return`). Ask once.
class SCOPED_CAPABILITY GMutexTryLock {
 public:
  explicit GMutexTryLock(GMutex& mutex) EXCLUDES(mutex)
      : lock(mutex.Native(), std::try_to_lock) {}
  ~GMutexTryLock() RELEASE() {}
  GMutexTryLock(const GMutexTryLock&) = delete;
  GMutexTryLock& operator=(const GMutexTryLock&) = delete;

  bool Held() TRY_ACQUIRE(true) { return lock.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock;
};

// A std::recursive_mutex the analysis knows about. The analysis treats it as
// not recursive: a second take within one function is reported, while a
// take again further down a call it cannot follow (a callback run under the
// lock) is not seen; that is what the recursion is for.
class CAPABILITY("mutex") GRecursiveMutex {
 public:
  void lock() ACQUIRE() { mutex.lock(); }
  void unlock() RELEASE() { mutex.unlock(); }

 private:
  std::recursive_mutex mutex;
};

// Holds a GRecursiveMutex for a scope.
class SCOPED_CAPABILITY GRecursiveMutexLock {
 public:
  explicit GRecursiveMutexLock(GRecursiveMutex& mutex) ACQUIRE(mutex) : held(mutex) {
    held.lock();
  }
  ~GRecursiveMutexLock() RELEASE() { held.unlock(); }
  GRecursiveMutexLock(const GRecursiveMutexLock&) = delete;
  GRecursiveMutexLock& operator=(const GRecursiveMutexLock&) = delete;

 private:
  GRecursiveMutex& held;
};
