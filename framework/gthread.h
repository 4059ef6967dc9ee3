// Threads, priority levels and OS mutexes.
//
// Thread contract: the level functions act on the calling thread; the OS
// mutex functions may be called from any thread on any handle not closed;
// a thread object is started, re-levelled and destroyed by its owning thread.
// Levels: gpriority.cpp, gpriority_posix.cpp; OS mutex: gosmutex_posix.cpp;
// threads: gthread.cpp, gthread_posix.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/gevent.h"

// ---- Priority levels -------------------------------------------------------
// Levels 0..4: below normal, normal, above normal, highest, time critical.
// Each level has a system value (osPriority): -1, 0, 1, 2, 15.
int32_t LevelToOsPriority(int32_t level);
// Read-back mapping: INT32_MAX -> 0; >= 15 -> 4; 2..14 -> 3; 1 -> 2; 0 -> 1;
// < 0 -> 0.
int32_t OsPriorityToLevel(int32_t osPriority);
// Linux counterpart: the nice value a level is applied as (+5, 0, -5, -10, -15).
int32_t LevelToNice(int32_t level);

// Level last set on the calling thread; when never set, the level of the
// nice value the thread had when first asked (the highest level not above
// it; 1 for nice 0).
int32_t GetCurrentThreadLevel();
// Applies the level to the calling thread best effort (an unprivileged
// process may not lower its nice value; that never fails the caller) and
// records it for GetCurrentThreadLevel. Setting the thread's own first level
// again restores its own nice value exactly (a thread at nice -7, level 2,
// raised to 3 and put back is at -7 again). Returns the system's result
// (0 success, -1 refused).
int32_t SetCurrentThreadLevel(int32_t level);
// Sleeps 10 ms.
void ThreadYield();
// The calling thread no longer takes SIGINT, SIGTERM or SIGHUP: the kernel
// gives them to a thread that is free to run the handler. For threads that
// may block in a write for good (a reader that stalls): a sanitizer defers a
// signal that lands on such a thread until its write returns, and the stop
// it asks for would wait as long.
void BlockTerminationSignals();

// ---- OS mutex ---------------------------------------------------------------
// A recursive, robust mutex. Unnamed: private to the process. Named: shared by
// every process of the same user that opens the same name (POSIX shared
// memory). An abandoned mutex (holder thread or process gone) counts as taken.
using GMutexHandle = struct GOSMutex*;

// Creates (or, for a name, opens) a mutex not owned by anyone; null on failure.
GMutexHandle MutexCreate(const std::string& name);
// Waits up to timeoutMs (0: try once). True when taken. A time-out of exactly
// 1 ms that fails writes " Attempt lock FAILED.\n" to the debug output.
bool MutexLock(GMutexHandle mutex, int32_t timeoutMs);
bool MutexLockForever(GMutexHandle mutex);
// False, with " Attempt unlock FAILED.\n", when the caller does not hold it.
bool MutexUnlock(GMutexHandle mutex);
// Frees the handle. The last handle of a named mutex on the machine (no other
// one open in any process) removes its shared-memory object; a handle whose
// lock a thread of this process still holds keeps it until the process ends.
void MutexClose(GMutexHandle mutex);
// The process id of the mutex's holder as its holder recorded it, when that
// is another process that still lives; 0 otherwise (nobody holds it, a
// thread of this process does, or the holder died without a release). Any
// thread.
int32_t MutexHolderProcess(GMutexHandle mutex);

// Name of the shared-memory object that backs the named mutex `name` for the
// calling user: one "/" and at most 254 further characters, none a "/".
std::string MutexSharedName(const std::string& name);

// ---- Threads ---------------------------------------------------------------
using GThreadFunction = int32_t (*)(void* argument);
using GStopFunction = void (*)(void* argument);

struct GThreadOS;  // platform thread record (gthread_posix.cpp)

// Platform half of the thread classes (gthread_posix.cpp).
// Starts run(argument) on a new joinable thread, with the default stack size
// (stackBytes 0) or stackBytes; null when the system cannot create it. The
// record is freed by ThreadJoin.
GThreadOS* ThreadCreate(void* (*run)(void*), void* argument, size_t stackBytes = 0);
// Waits for the thread to end and frees the record. Called on the thread
// itself (an object destroyed by its own thread), it detaches instead, and
// the record is freed when the thread ends.
void ThreadJoin(GThreadOS* thread);
// Applies level to the running thread (best effort); -1 when the thread has
// ended or the system refused, 0 otherwise.
int32_t ThreadSetLevel(GThreadOS* thread, int32_t level);

// What a GThread's work returns besides -1 (which ends the loop).
constexpr int32_t kGThreadPause = 0;        // pause 10 + 30 ms; Wake ends it early
constexpr int32_t kGThreadAgain = 1;        // more to do: call again at once
constexpr int32_t kGThreadWaitForWake = 2;  // nothing to do: wait for Wake, no time-out

// What GThread and GLiteThread share: one thread per object, started once at
// a level (which the new thread applies to itself before its body runs), and
// the wait for the end of its run. Start, SetLevel, LetGo and destruction
// belong to the owning thread; GetLevel may be called from any thread.
class GThreadBase {
 public:
  GThreadBase(const GThreadBase&) = delete;
  GThreadBase& operator=(const GThreadBase&) = delete;

  // Starts the thread at level, with the default stack size (stackBytes 0)
  // or stackBytes. False when the system cannot create it; a second Start is
  // reported as an assertion failure and changes nothing.
  bool Start(int32_t level, size_t stackBytes = 0);
  bool SetLevel(int32_t level);
  int32_t GetLevel() const;
  // Whether a run started by Start has not ended yet. Any thread.
  bool Running() const { return running_.load(); }
  // For an owner that may not wait any longer for a run that does not end
  // (ask it to end first): hands the object to its own thread and returns at
  // once. The object is destroyed when the run ends, by that thread, which
  // is then detached (at once here, when the run has already ended). Only
  // for an object made with new; the caller never touches it again.
  void LetGo();

 protected:
  GThreadBase() = default;
  // Each derived destructor calls WaitForRunEnd first, so that the body
  // never runs on a half-destroyed object.
  virtual ~GThreadBase();
  // The run, on the new thread after its level has been applied; its result
  // is the thread's.
  virtual int32_t Body() = 0;
  // Waits, polling every 10 ms, until the run has ended, then joins the
  // thread. Returns at once for a thread never started.
  void WaitForRunEnd();

 private:
  static void* Run(void* self);

  // Who destroys the object: its owner (kOwned), or its thread once the run
  // ends (kLetGo); kRunEnded once the run has ended, whoever owned it.
  enum Fate : int { kOwned, kLetGo, kRunEnded };

  GThreadOS* thread_ = nullptr;  // owning thread only
  std::atomic<bool> running_{false};
  std::atomic<int32_t> level_{1};
  std::atomic<int> fate_{kOwned};
};

// A thread that runs work over and over until work returns -1 or the
// destructor sets stop. Between calls it pauses as work's result says: an
// ordinary result pauses 10 + 30 ms at most (Wake ends the pause at once),
// kGThreadAgain not at all, kGThreadWaitForWake until Wake. With once, work
// runs a single time. start/finish (optional) run before/after the loop; a 0
// result from either is reported as an assertion failure.
class GThread : public GThreadBase {
 public:
  GThread(GThreadFunction work, GThreadFunction start, GThreadFunction finish,
          void* argument, bool once);
  // Sets stop, wakes the thread and waits, polling every 10 ms, until the run
  // has ended.
  ~GThread() override;

  // Ends the current pause at once, or the next one if work is running. Any
  // thread.
  void Wake() { wake_.Set(); }

 private:
  int32_t Body() override;

  GThreadFunction work_;
  GThreadFunction start_;
  GThreadFunction finish_;
  void* argument_;
  std::atomic<bool> stop_;
  bool once_;
  GEvent wake_;
};

// A thread whose work runs once. The destructor calls stop (if set) with the
// argument, then waits, polling every 10 ms, until work has returned.
class GLiteThread : public GThreadBase {
 public:
  GLiteThread(GThreadFunction work, GStopFunction stop, void* argument);
  ~GLiteThread() override;

 private:
  int32_t Body() override;

  GThreadFunction work_;
  GStopFunction stop_;
  void* argument_;
};
