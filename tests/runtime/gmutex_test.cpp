// The OS mutex across threads and across processes: time-outs and their
// debug line, recursion, release by a non-holder, abandoned mutexes (holder
// thread ended, holder process killed) and one lock per name machine-wide.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "framework/gthread.h"

namespace {

using Clock = std::chrono::steady_clock;

// A name no other test run uses; the object is unlinked when the test ends.
class NamedMutexTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string("XelbTest\\") + info->name() + "/" + std::to_string(getpid());
  }
  void TearDown() override { shm_unlink(MutexSharedName(name_).c_str()); }
  std::string name_;
};

// A one-byte message between parent and child, with a bounded wait.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send(char c) { EXPECT_EQ(write(fds_[1], &c, 1), 1); }
  // The byte received, or 0 when nothing came within 5 s.
  char Receive() {
    for (int i = 0; i < 500; ++i) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fds_[0], &set);
      timeval wait{0, 10000};
      if (select(fds_[0] + 1, &set, nullptr, nullptr, &wait) > 0) {
        char c = 0;
        return read(fds_[0], &c, 1) == 1 ? c : 0;
      }
    }
    return 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits for a child and returns its exit status (-1 when it did not exit).
int WaitChild(pid_t child) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// ---- Unnamed, across threads --------------------------------------------------

TEST(MutexTest, RecursiveForItsHolder) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(MutexLock(mutex, 1000));
  EXPECT_TRUE(MutexLock(mutex, 1));
  EXPECT_TRUE(MutexLock(mutex, 0));
  EXPECT_TRUE(MutexLockForever(mutex));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(MutexUnlock(mutex)) << i;
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MutexUnlock(mutex));  // one release more than taken
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("gthread_posix(", 0), 0u) << out;
  EXPECT_NE(out.find(") :  Attempt unlock FAILED.\n\n"), std::string::npos) << out;
  MutexClose(mutex);
}

// Another thread holds the mutex for the whole of body.
template <typename Body>
void WithMutexHeldByAnotherThread(GMutexHandle mutex, Body body) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    EXPECT_TRUE(MutexLock(mutex, 1000));
    held.store(true);
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(MutexUnlock(mutex));
  });
  while (!held.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  body();
  release.store(true);
  holder.join();
}

TEST(MutexTest, TimeOutOfOneMsWritesTheDebugLineAndLongerOnesAreSilent) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  WithMutexHeldByAnotherThread(mutex, [mutex] {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(MutexLock(mutex, 1));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("gthread_posix(", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find(')')), ") :  Attempt lock FAILED.\n\n") << out;

    for (const int32_t timeoutMs : {0, 2, 1000}) {
      const auto before = Clock::now();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(MutexLock(mutex, timeoutMs));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << timeoutMs;
      EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(timeoutMs));
    }
  });
  // Free again: taken at once.
  EXPECT_TRUE(MutexLock(mutex, 1));
  EXPECT_TRUE(MutexUnlock(mutex));
  MutexClose(mutex);
}

TEST(MutexTest, ReleaseByANonHolderFails) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  WithMutexHeldByAnotherThread(mutex, [mutex] {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(MutexUnlock(mutex));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" Attempt unlock FAILED.\n"), std::string::npos) << out;
    EXPECT_FALSE(MutexLock(mutex, 0));  // still held by the other thread
  });
  MutexClose(mutex);
}

TEST(MutexTest, WaiterGetsTheMutexWhenItIsReleased) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  ASSERT_TRUE(MutexLock(mutex, 1000));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    taken.store(MutexLock(mutex, 5000));
    if (taken.load()) {
      MutexUnlock(mutex);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(MutexUnlock(mutex));
  waiter.join();
  EXPECT_TRUE(taken.load());
  MutexClose(mutex);
}

TEST(MutexTest, AbandonedByAThreadCountsAsTaken) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  std::thread([mutex] { EXPECT_TRUE(MutexLock(mutex, 1000)); }).join();  // ends holding it
  EXPECT_TRUE(MutexLock(mutex, 1000));
  EXPECT_TRUE(MutexLock(mutex, 1000));  // recursive after the take-over
  EXPECT_TRUE(MutexUnlock(mutex));
  EXPECT_TRUE(MutexUnlock(mutex));
  // Fully usable afterwards by another thread.
  std::thread([mutex] {
    EXPECT_TRUE(MutexLock(mutex, 0));
    EXPECT_TRUE(MutexUnlock(mutex));
  }).join();
  MutexClose(mutex);
}

TEST(MutexTest, AbandonedMutexTakenWithATryLock) {
  GMutexHandle mutex = MutexCreate("");
  ASSERT_NE(mutex, nullptr);
  std::thread([mutex] { EXPECT_TRUE(MutexLock(mutex, 1000)); }).join();
  EXPECT_TRUE(MutexLock(mutex, 0));
  EXPECT_TRUE(MutexLock(mutex, 0));
  EXPECT_TRUE(MutexUnlock(mutex));
  EXPECT_TRUE(MutexUnlock(mutex));
  MutexClose(mutex);
}

// Closing a mutex that a thread of this process still holds leaves the holds
// in place; that thread goes on using other mutexes, and the closed one is
// abandoned when the thread ends.
TEST(MutexTest, CloseOfAHeldMutexKeepsItsHolds) {
  const std::string name = "XelbTest\\CloseOfAHeldMutex/" + std::to_string(getpid());
  GMutexHandle watcher = MutexCreate(name);
  ASSERT_NE(watcher, nullptr);
  std::atomic<bool> closed{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    GMutexHandle unnamed = MutexCreate("");
    GMutexHandle named = MutexCreate(name);
    EXPECT_TRUE(MutexLock(unnamed, 1000));
    EXPECT_TRUE(MutexLock(unnamed, 1000));
    EXPECT_TRUE(MutexLock(named, 1000));
    MutexClose(unnamed);
    MutexClose(named);
    closed.store(true);
    GMutexHandle other = MutexCreate("");
    EXPECT_TRUE(MutexLock(other, 1000));
    EXPECT_TRUE(MutexUnlock(other));
    MutexClose(other);
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!closed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(MutexLock(watcher, 50));  // still held by the closing thread
  release.store(true);
  holder.join();
  EXPECT_TRUE(MutexLock(watcher, 1000));  // abandoned when the holder ended
  EXPECT_TRUE(MutexUnlock(watcher));
  MutexClose(watcher);
  shm_unlink(MutexSharedName(name).c_str());
}

TEST(MutexTest, NullHandleFails) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MutexLock(nullptr, 1000));
  EXPECT_FALSE(MutexLockForever(nullptr));
  EXPECT_FALSE(MutexUnlock(nullptr));
  MutexClose(nullptr);
  testing::internal::GetCapturedStderr();
}

// ---- Names ------------------------------------------------------------------

TEST(MutexSharedNameTest, OneSlashAndBoundedLength) {
  const std::string longName(1000, 'n');
  for (const std::string& name : {std::string("DeviceMutexIPAddr=0.0.0.0;Port=0"),
                                  std::string("a/b\\c d%e"), longName, std::string("\xFF\x01")}) {
    const std::string object = MutexSharedName(name);
    EXPECT_EQ(object[0], '/') << name;
    EXPECT_EQ(object.find('/', 1), std::string::npos) << object;
    EXPECT_LT(object.size(), 255u) << object;
  }
}

TEST(MutexSharedNameTest, DistinctNamesGiveDistinctObjects) {
  const std::string longA = std::string(300, 'x') + "a";
  const std::string longB = std::string(300, 'x') + "b";
  const std::string names[] = {"a/b", "a%2Fb", "a_b", "a b", "a\\b", "ab", longA, longB,
                               std::string(200, 'y'), std::string(201, 'y')};
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      if (a != b) {
        EXPECT_NE(MutexSharedName(a), MutexSharedName(b)) << a << " / " << b;
      }
    }
  }
  EXPECT_EQ(MutexSharedName("same"), MutexSharedName("same"));
  EXPECT_NE(MutexSharedName("same").find(std::to_string(getuid())), std::string::npos);
}

// ---- Named, across threads and processes ---------------------------------------

TEST_F(NamedMutexTest, TwoHandlesOfOneNameAreOneLock) {
  GMutexHandle first = MutexCreate(name_);
  GMutexHandle second = MutexCreate(name_);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  GMutexHandle other = MutexCreate(name_ + "x");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(MutexLock(first, 1000));
  EXPECT_TRUE(MutexLock(second, 1));  // the same lock, recursive for its holder
  EXPECT_TRUE(MutexUnlock(second));
  std::thread([&] {
    EXPECT_FALSE(MutexLock(second, 50));
    EXPECT_TRUE(MutexLock(other, 50));  // another name is another lock
    EXPECT_TRUE(MutexUnlock(other));
  }).join();
  EXPECT_TRUE(MutexUnlock(first));
  std::thread([&] {
    EXPECT_TRUE(MutexLock(second, 50));
    EXPECT_TRUE(MutexUnlock(second));
  }).join();
  MutexClose(first);
  MutexClose(second);
  MutexClose(other);
  shm_unlink(MutexSharedName(name_ + "x").c_str());
}

// An object that another local user planted, or that others may write, is
// not our lock: MutexCreate refuses it with a line saying why, and a private
// object of ours is still used.
TEST_F(NamedMutexTest, RefusesAnObjectAnotherUserCouldHold) {
  struct Planted {
    const char* name;
    mode_t mode;
    bool otherOwner;
    const char* cause;
  };
  const Planted rows[] = {
      {"world-writable", 0666, false, "may be written by other users"},
      {"group-writable", 0620, false, "may be written by other users"},
      {"another user's", 0600, true, "belongs to user 65534"},
  };
  const std::string object = MutexSharedName(name_);
  for (const Planted& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.otherOwner && geteuid() != 0) {
      continue;  // only root can give an object away
    }
    shm_unlink(object.c_str());
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, row.mode), 0);
    if (row.otherOwner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);

    testing::internal::CaptureStderr();
    GMutexHandle mutex = MutexCreate(name_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mutex, nullptr);
    MutexClose(mutex);
    EXPECT_NE(err.find("Refusing the lock /dev/shm" + object + ": it " + row.cause + "."),
              std::string::npos)
        << err;
  }
  shm_unlink(object.c_str());
  GMutexHandle ours = MutexCreate(name_);
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(MutexLock(ours, 10));
  EXPECT_TRUE(MutexUnlock(ours));
  MutexClose(ours);
}

TEST_F(NamedMutexTest, HeldByAnotherProcess) {
  Pipe toParent;
  Pipe toChild;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GMutexHandle mutex = MutexCreate(name_);
    if (mutex == nullptr || !MutexLock(mutex, 1000) || !MutexLock(mutex, 1000)) {
      _exit(2);
    }
    toParent.Send('L');
    if (toChild.Receive() != 'U') {
      _exit(3);
    }
    const bool released = MutexUnlock(mutex) && MutexUnlock(mutex);
    MutexClose(mutex);
    _exit(released ? 0 : 4);
  }
  GMutexHandle mutex = MutexCreate(name_);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(toParent.Receive(), 'L');

  testing::internal::CaptureStderr();
  EXPECT_FALSE(MutexLock(mutex, 1));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" Attempt lock FAILED.\n"), std::string::npos) << out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MutexLock(mutex, 200));
  EXPECT_FALSE(MutexLock(mutex, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MutexUnlock(mutex));  // not ours to release
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" Attempt unlock FAILED.\n"), std::string::npos) << out;

  toChild.Send('U');
  EXPECT_TRUE(MutexLock(mutex, 5000));  // taken once the child lets go
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(MutexUnlock(mutex));
  MutexClose(mutex);
}

TEST_F(NamedMutexTest, AbandonedByAKilledProcessCountsAsTaken) {
  Pipe toParent;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GMutexHandle mutex = MutexCreate(name_);
    if (mutex == nullptr || !MutexLock(mutex, 1000)) {
      _exit(2);
    }
    toParent.Send('L');
    for (;;) {
      pause();
    }
  }
  GMutexHandle mutex = MutexCreate(name_);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(toParent.Receive(), 'L');
  EXPECT_FALSE(MutexLock(mutex, 100));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(WaitChild(child), -1);

  EXPECT_TRUE(MutexLock(mutex, 1000));
  EXPECT_TRUE(MutexLock(mutex, 1000));  // recursive after the take-over
  EXPECT_TRUE(MutexUnlock(mutex));
  EXPECT_TRUE(MutexUnlock(mutex));
  // Another process can take it normally afterwards.
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    GMutexHandle again = MutexCreate(name_);
    const bool ok = again != nullptr && MutexLock(again, 1000) && MutexUnlock(again);
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(WaitChild(second), 0);
  MutexClose(mutex);
}

// Several processes create the same fresh name at once and then increment a
// shared counter under it: creation is race-free and the lock excludes.
TEST_F(NamedMutexTest, ProcessesCreatingOneNameAtOnceShareOneLock) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 300;
  void* memory = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  volatile int* counter = static_cast<volatile int*>(memory);
  *counter = 0;
  Pipe go;
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (go.Receive() != 'G') {
        _exit(2);
      }
      GMutexHandle mutex = MutexCreate(name_);
      if (mutex == nullptr) {
        _exit(3);
      }
      for (int i = 0; i < kRounds; ++i) {
        if (!MutexLock(mutex, 5000)) {
          _exit(4);
        }
        const int value = *counter;
        if (i % 50 == 0) {
          sched_yield();
        }
        *counter = value + 1;
        if (!MutexUnlock(mutex)) {
          _exit(5);
        }
      }
      MutexClose(mutex);
      _exit(0);
    }
  }
  for (int i = 0; i < kChildren; ++i) {
    go.Send('G');
  }
  for (const pid_t child : children) {
    EXPECT_EQ(WaitChild(child), 0);
  }
  EXPECT_EQ(*counter, kChildren * kRounds);
  munmap(memory, sizeof(int));
}

// True while the object of the named mutex exists.
bool ObjectExists(const std::string& name) {
  const int fd = shm_open(MutexSharedName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// The last handle closed on the machine removes the object; a handle open in
// another process keeps it, until that process closes it or dies.
TEST_F(NamedMutexTest, LastHandleClosedRemovesTheObject) {
  enum class Child { kNone, kClosesItsHandle, kIsKilled };
  const Child rows[] = {Child::kNone, Child::kClosesItsHandle, Child::kIsKilled};
  for (const Child row : rows) {
    SCOPED_TRACE(static_cast<int>(row));
    GMutexHandle mutex = MutexCreate(name_);
    ASSERT_NE(mutex, nullptr);
    GMutexHandle second = MutexCreate(name_);  // two handles in one process
    ASSERT_NE(second, nullptr);
    MutexClose(second);
    EXPECT_TRUE(ObjectExists(name_)) << "closing one of two handles removed the object";
    Pipe toParent;
    Pipe toChild;
    pid_t child = -1;
    if (row != Child::kNone) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        GMutexHandle theirs = MutexCreate(name_);
        if (theirs == nullptr || !MutexLock(theirs, 1000) || !MutexUnlock(theirs)) {
          _exit(2);
        }
        toParent.Send('O');
        if (toChild.Receive() != 'C') {
          _exit(3);
        }
        MutexClose(theirs);
        _exit(0);
      }
      ASSERT_EQ(toParent.Receive(), 'O');
    }
    MutexClose(mutex);
    if (row == Child::kNone) {
      EXPECT_FALSE(ObjectExists(name_)) << "the only handle closed, the object stayed";
      continue;
    }
    EXPECT_TRUE(ObjectExists(name_)) << "removed while another process uses it";
    if (row == Child::kClosesItsHandle) {
      toChild.Send('C');
      EXPECT_EQ(WaitChild(child), 0);
      EXPECT_FALSE(ObjectExists(name_)) << "the last user closed, the object stayed";
    } else {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      EXPECT_EQ(WaitChild(child), -1);
      EXPECT_TRUE(ObjectExists(name_));  // nobody closed a handle since
      GMutexHandle again = MutexCreate(name_);
      ASSERT_NE(again, nullptr);
      MutexClose(again);
      EXPECT_FALSE(ObjectExists(name_)) << "a dead process still counted as a user";
    }
  }
}

// Processes that each open, use and close the name over and over keep
// removing and making the object; whoever holds a handle still shares the
// lock with every other holder, so no increment is lost.
TEST_F(NamedMutexTest, HandlesOpenedAndClosedOverAndOverShareOneLock) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 200;
  void* memory = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  volatile int* counter = static_cast<volatile int*>(memory);
  *counter = 0;
  Pipe go;
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (go.Receive() != 'G') {
        _exit(2);
      }
      for (int i = 0; i < kRounds; ++i) {
        GMutexHandle mutex = MutexCreate(name_);
        if (mutex == nullptr) {
          _exit(3);
        }
        if (!MutexLock(mutex, 5000)) {
          _exit(4);
        }
        const int value = *counter;
        sched_yield();
        *counter = value + 1;
        if (!MutexUnlock(mutex)) {
          _exit(5);
        }
        MutexClose(mutex);
      }
      _exit(0);
    }
  }
  for (int i = 0; i < kChildren; ++i) {
    go.Send('G');
  }
  for (const pid_t child : children) {
    EXPECT_EQ(WaitChild(child), 0);
  }
  EXPECT_EQ(*counter, kChildren * kRounds);
  EXPECT_FALSE(ObjectExists(name_));
  munmap(memory, sizeof(int));
}

}  // namespace
