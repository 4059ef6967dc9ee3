// The OS mutex, POSIX half: a recursive, robust pthread mutex. Unnamed ones
// live on the heap; named ones live in a POSIX shared-memory object of the
// calling user, process-shared, so every process that opens the same name
// gets the same lock. A mutex whose holder thread or process died is taken
// over (made consistent at once) and counts as taken. Every handle of a
// named mutex holds a shared flock on its object; the last one closed (no
// other flock held) unlinks it, so nothing stays in /dev/shm after a normal
// exit. Every function may be called from any thread.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "framework/gthread.h"
#include "framework/gthread_posix.h"
#include "framework/gutils.h"

namespace {

// Traces under the module name the threads' POSIX half has always used.
const char kModule[] = "gthread_posix";

// The lock and who holds it. owner is the kernel thread id of the holder (0:
// nobody) and ownerProcess its process; both are written only by the holder.
// count is the holder's recursion depth, touched only while holding. Knowing
// the holder lets a release by anyone else fail without calling the system,
// and tells MutexClose whether a thread of this process still holds it.
struct LockState {
  pthread_mutex_t mutex;
  std::atomic<pid_t> owner;
  std::atomic<pid_t> ownerProcess;
  int32_t count;
};

// Written last by whoever initialises a shared object; openers that find it
// know the lock in front of it is ready. Changes with the layout.
constexpr uint32_t kSharedMagic = 0x584D5432u;

// Layout of a named mutex's shared-memory object.
struct SharedMutex {
  LockState lock;
  std::atomic<uint32_t> magic;
};

// Longest encoded name kept as it is; longer ones are cut and hashed so the
// object name stays well under the system's 255 characters.
constexpr size_t kMaxEncodedName = 200;
constexpr size_t kHashedPrefix = 100;

bool IsPlainNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Takes (lock) or drops the OFD write lock on the whole of fd; EINTR retried.
bool OfdLock(int fd, bool lock) {
  struct flock range {};
  range.l_type = lock ? F_WRLCK : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &range) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// Initialises a recursive, robust mutex nobody holds (process-shared when
// shared).
bool InitLock(LockState* state, bool shared) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    return false;
  }
  bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
  if (ok && shared) {
    ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0;
  }
  if (ok) {
    ok = pthread_mutex_init(&state->mutex, &attributes) == 0;
  }
  pthread_mutexattr_destroy(&attributes);
  state->owner.store(0);
  state->ownerProcess.store(0);
  state->count = 0;
  return ok;
}

// flock(fd, operation), EINTR retried.
bool FlockObject(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// True while the object name still names the object open at fd: an object
// unlinked (and perhaps made again) since fd was opened is someone's past.
bool NameStillNames(const std::string& objectName, int fd) {
  struct stat ours {};
  if (fstat(fd, &ours) != 0) {
    return false;
  }
  const int named = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (named < 0) {
    return false;
  }
  struct stat current {};
  const bool same = fstat(named, &current) == 0 && current.st_dev == ours.st_dev &&
                    current.st_ino == ours.st_ino;
  close(named);
  return same;
}

// Opens, for use, the object of a named mutex, creating it when missing: the
// descriptor holds a shared flock for as long as the handle lives, which tells
// the last user at close that nobody else maps the object. Whoever unlinks the
// object does so holding that flock exclusively, so an opener that took its
// shared flock and still finds its object under the name cannot lose it; one
// that finds another object (or none) there opens again. -1 on failure.
int OpenSharedObject(const std::string& objectName) {
  // Each round that fails the check follows an unlink by someone else; far
  // fewer rounds than this are ever needed.
  for (int round = 0; round < 1000; ++round) {
    const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // A link at the object's name could point the lock anywhere.
      std::string why;
      if (LockOpenFailedOnLink(errno, "/dev/shm" + objectName, &why)) {
        TraceAlways(why.c_str(), kModule, __LINE__, OutputPriority::kError);
      }
      return -1;
    }
    // An object planted by another user is not our lock, whatever its name.
    std::string why;
    if (!LockObjectIsPrivate(fd, "/dev/shm" + objectName, &why)) {
      TraceAlways(why.c_str(), kModule, __LINE__, OutputPriority::kError);
      close(fd);
      return -1;
    }
    if (!FlockObject(fd, LOCK_SH)) {
      close(fd);
      return -1;
    }
    if (NameStillNames(objectName, fd)) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

// Maps the object open at fd, initialising it when nobody has. Whoever looks
// at the object does so under an OFD lock on it (independent of the flock
// of its users), so no opener ever uses a half-initialised mutex, and an
// object whose creator died mid-way is initialised again. Null on failure.
SharedMutex* MapSharedMutex(int fd) {
  SharedMutex* shared = nullptr;
  if (OfdLock(fd, true)) {
    struct stat status {};
    bool sized = fstat(fd, &status) == 0;
    if (sized && static_cast<size_t>(status.st_size) < sizeof(SharedMutex)) {
      sized = ftruncate(fd, static_cast<off_t>(sizeof(SharedMutex))) == 0;
    }
    if (sized) {
      void* memory =
          mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (memory != MAP_FAILED) {
        shared = static_cast<SharedMutex*>(memory);
        if (shared->magic.load(std::memory_order_acquire) != kSharedMagic) {
          shared = new (memory) SharedMutex();
          if (InitLock(&shared->lock, true)) {
            shared->magic.store(kSharedMagic, std::memory_order_release);
          } else {
            munmap(memory, sizeof(SharedMutex));
            shared = nullptr;
          }
        }
      }
    }
    OfdLock(fd, false);
  }
  return shared;
}

// At the close of a handle: removes the object when no other descriptor
// holds its shared flock (no other handle, in this process or another, uses
// it). The exclusive flock is tried without waiting; once taken the name is
// checked again, since an unlinker that does not share our flock (the
// package's purge) may have removed and someone remade it meanwhile.
void UnlinkWhenLastUser(const std::string& objectName, int fd) {
  if (FlockObject(fd, LOCK_EX | LOCK_NB) && NameStillNames(objectName, fd)) {
    shm_unlink(objectName.c_str());
  }
}

timespec DeadlineAfter(clockid_t clock, int32_t ms) {
  timespec deadline{};
  clock_gettime(clock, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// Waits up to timeoutMs for the lock (negative: no time-out; 0: try once).
// Returns 0 when taken, an abandoned mutex made consistent and counted as
// taken; otherwise the pthread error.
int LockState_Lock(LockState* state, int32_t timeoutMs) {
  int result;
  if (timeoutMs < 0) {
    result = pthread_mutex_lock(&state->mutex);
  } else if (timeoutMs == 0) {
    result = pthread_mutex_trylock(&state->mutex);
  } else {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not see pthread_mutex_clocklock, and its
    // timedlock misses an abandoned mutex; it follows trylock fully. Under it
    // a timed wait polls trylock every millisecond until the deadline.
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    for (;;) {
      result = pthread_mutex_trylock(&state->mutex);
      if (result != EBUSY) {
        break;
      }
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec ||
          (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        result = ETIMEDOUT;
        break;
      }
      const timespec pause{0, 1000000L};
      nanosleep(&pause, nullptr);
    }
#else
    const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    result = pthread_mutex_clocklock(&state->mutex, CLOCK_MONOTONIC, &deadline);
#endif
  }
  const pid_t self = SelfThreadId();
  if (result == EOWNERDEAD) {
    // The holder died; we own it with a count of 1. Mark it consistent
    // before anything else touches it, or it becomes unusable for good.
    pthread_mutex_consistent(&state->mutex);
    state->ownerProcess.store(SelfProcessId());
    state->owner.store(self);
    state->count = 1;
    return 0;
  }
  if (result == 0) {
    // Every holder clears owner before its last release, and a dead one
    // gives EOWNERDEAD above: owner == self means a recursive take.
    if (state->owner.load() == self) {
      ++state->count;
    } else {
      state->ownerProcess.store(SelfProcessId());
      state->owner.store(self);
      state->count = 1;
    }
  }
  return result;
}

// Releases one hold of the calling thread; false when it holds none.
bool LockState_Unlock(LockState* state) {
  if (state->owner.load() != SelfThreadId()) {
    return false;
  }
  if (--state->count == 0) {
    state->owner.store(0);
  }
  return pthread_mutex_unlock(&state->mutex) == 0;
}

}  // namespace

// A mutex handle: the lock and, for a named one, its mapping.
struct GOSMutex {
  LockState* state = nullptr;
  SharedMutex* shared = nullptr;  // null for an unnamed mutex
  int sharedFd = -1;              // a named mutex's object, its users' flock held shared
  std::string objectName;         // a named mutex's object name
  LockState local;                // storage of an unnamed mutex
  GOSMutex* nextKept = nullptr;   // link in keptMutexes
};

namespace {

// Handles closed while a thread of this process held them: their storage
// stays for the life of the process (see MutexClose). Push-only.
std::atomic<GOSMutex*> keptMutexes{nullptr};

void KeepForever(GOSMutex* mutex) {
  GOSMutex* head = keptMutexes.load();
  do {
    mutex->nextKept = head;
  } while (!keptMutexes.compare_exchange_weak(head, mutex));
}

}  // namespace

std::string MutexSharedName(const std::string& name) {
  std::string encoded;
  for (const char c : name) {
    if (IsPlainNameChar(c)) {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      encoded += escape;
    }
  }
  if (encoded.size() > kMaxEncodedName) {
    // "~" never appears in an encoding, so a hashed name cannot equal a
    // plain one.
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    encoded = encoded.substr(0, kHashedPrefix) + hash;
  }
  return "/xelbmutex." + std::to_string(static_cast<unsigned long>(getuid())) + "." + encoded;
}

GMutexHandle MutexCreate(const std::string& name) {
  GOSMutex* handle = new (std::nothrow) GOSMutex;
  if (handle == nullptr) {
    return nullptr;
  }
  if (name.empty()) {
    if (!InitLock(&handle->local, false)) {
      delete handle;
      return nullptr;
    }
    handle->state = &handle->local;
  } else {
    handle->objectName = MutexSharedName(name);
    handle->sharedFd = OpenSharedObject(handle->objectName);
    if (handle->sharedFd < 0) {
      delete handle;
      return nullptr;
    }
    handle->shared = MapSharedMutex(handle->sharedFd);
    if (handle->shared == nullptr) {
      UnlinkWhenLastUser(handle->objectName, handle->sharedFd);
      close(handle->sharedFd);
      delete handle;
      return nullptr;
    }
    handle->state = &handle->shared->lock;
  }
  return handle;
}

bool MutexLock(GMutexHandle mutex, int32_t timeoutMs) {
  if (mutex == nullptr) {
    return false;
  }
  const int result = LockState_Lock(mutex->state, timeoutMs);
  if (result == 0) {
    return true;
  }
  if ((result == ETIMEDOUT || result == EBUSY) && timeoutMs == 1) {
    TraceAlways(" Attempt lock FAILED.\n", kModule, __LINE__, OutputPriority::kWarning);
  }
  return false;
}

bool MutexLockForever(GMutexHandle mutex) { return MutexLock(mutex, -1); }

bool MutexUnlock(GMutexHandle mutex) {
  if (mutex == nullptr || !LockState_Unlock(mutex->state)) {
    TraceAlways(" Attempt unlock FAILED.\n", kModule, __LINE__, OutputPriority::kError);
    return false;
  }
  return true;
}

int32_t MutexHolderProcess(GMutexHandle mutex) {
  if (mutex == nullptr || mutex->state->owner.load() == 0) {
    return 0;
  }
  // A holder killed without a release leaves its id behind: it counts only
  // while that process lives.
  const pid_t holder = mutex->state->ownerProcess.load();
  if (holder <= 0 || holder == SelfProcessId() || (kill(holder, 0) != 0 && errno == ESRCH)) {
    return 0;
  }
  return static_cast<int32_t>(holder);
}

void MutexClose(GMutexHandle mutex) {
  if (mutex == nullptr) {
    return;
  }
  // A robust mutex held by a thread is linked into that thread's robust
  // list; freeing or unmapping it while a thread of this process holds it
  // would leave that list pointing at dead memory. Such a mutex keeps its
  // storage: the holds stay until released or until the holder ends, and the
  // lock is abandoned then as it would be with its memory freed.
  LockState* state = mutex->state;
  if (state->owner.load() != 0 && state->ownerProcess.load() == SelfProcessId()) {
    KeepForever(mutex);
    return;
  }
  if (mutex->shared != nullptr) {
    // Nobody holds the lock here; the last user of the object removes it.
    munmap(mutex->shared, sizeof(SharedMutex));
    UnlinkWhenLastUser(mutex->objectName, mutex->sharedFd);
    close(mutex->sharedFd);
  } else {
    pthread_mutex_destroy(&state->mutex);
  }
  delete mutex;
}

