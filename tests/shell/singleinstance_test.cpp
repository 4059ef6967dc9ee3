// The single-instance guard: its file's place and name, exclusion per port,
// release, close-on-exec, refusal to follow a link and to use a folder or
// file another user could hold. Across processes (kill -9
// included) it is exercised with the real program by process_test.py.
#include "singleinstance.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "shell/shell_support.h"
#include "xelbdevmgrxapp.h"

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    folder_ = dir_.filePath(QStringLiteral("guards-%1").arg(++tests_)).toStdString();
  }

  // The place depends on the user and the port only: every start of the
  // user meets the same guard, whatever XDG_RUNTIME_DIR it has.
  void pathIgnoresRuntimeDir_data() {
    QTest::addColumn<QByteArray>("runtimeDir");
    QTest::newRow("set") << QByteArray("/run/user/4242");
    QTest::newRow("other") << QByteArray("/tmp/elsewhere");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("unset") << QByteArray("-");
  }
  void pathIgnoresRuntimeDir() {
    QFETCH(QByteArray, runtimeDir);
    if (runtimeDir == "-") {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }
    const std::string runtime = "/run/user/" + std::to_string(getuid());
    struct stat info;
    const bool systemRuntime = stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                               info.st_uid == getuid();
    const std::string folder =
        systemRuntime ? runtime : "/tmp/xelbdevmgrx-" + std::to_string(getuid());
    const std::string expected = folder + "/__CXelbDevMgrXApp_mutex__.39345.lock";
    QCOMPARE(CSingleInstance::PathFor(kInstanceMutexName, 39345), expected);
    QCOMPARE(CSingleInstance(kInstanceMutexName, 39345).Path(), expected);
  }

  // A second guard of the same port is refused while the first holds the
  // lock, and gets it once the first is gone, which removed its file. A
  // guard of another port is never refused.
  void excludesUntilReleased() {
    auto first = std::make_unique<CSingleInstance>(kInstanceMutexName, 38144, folder_);
    QCOMPARE(first->Acquire(), CSingleInstance::Status::kFirst);
    QCOMPARE(first->Acquire(), CSingleInstance::Status::kFirst);  // idempotent
    CSingleInstance otherPort(kInstanceMutexName, 38145, folder_);
    QCOMPARE(otherPort.Acquire(), CSingleInstance::Status::kFirst);
    CSingleInstance second(kInstanceMutexName, 38144, folder_);
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kAlreadyRunning);
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kAlreadyRunning);
    const std::string path = first->Path();
    first.reset();
    QVERIFY2(access(path.c_str(), F_OK) != 0, "the released guard left its file behind");
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kFirst);
    QVERIFY(access(path.c_str(), F_OK) == 0);
  }

  // Processes that take and release the guard of one port over and over
  // (each holder removing the file at its release) never hold it two at a
  // time: a taker that locked a file already removed opens the name again.
  void removalKeepsExclusion() {
    constexpr int kChildren = 4;
    constexpr int kRounds = 300;
    struct Shared {
      std::atomic<int> holders;
      std::atomic<int> overlaps;
      std::atomic<int> taken;
    };
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    QVERIFY(memory != MAP_FAILED);
    Shared* shared = new (memory) Shared{{0}, {0}, {0}};
    pid_t children[kChildren];
    for (pid_t& child : children) {
      child = fork();
      QVERIFY(child >= 0);
      if (child == 0) {
        for (int i = 0; i < kRounds; ++i) {
          CSingleInstance guard(kInstanceMutexName, 38144, folder_);
          const CSingleInstance::Status status = guard.Acquire();
          if (status == CSingleInstance::Status::kFailed) {
            _exit(2);
          }
          if (status == CSingleInstance::Status::kFirst) {
            if (shared->holders.fetch_add(1) != 0) {
              shared->overlaps.fetch_add(1);
            }
            shared->taken.fetch_add(1);
            sched_yield();
            shared->holders.fetch_sub(1);
          }
        }
        _exit(0);
      }
    }
    for (const pid_t child : children) {
      int status = 0;
      QCOMPARE(waitpid(child, &status, 0), child);
      QVERIFY(WIFEXITED(status));
      QCOMPARE(WEXITSTATUS(status), 0);
    }
    QVERIFY(shared->taken.load() > 0);
    QCOMPARE(shared->overlaps.load(), 0);
    munmap(memory, sizeof(Shared));
  }

  // A child process started while the lock is held does not keep it after
  // its parent lets go (the descriptor is close-on-exec).
  void childDoesNotInheritLock() {
    auto holder = std::make_unique<CSingleInstance>(kInstanceMutexName, 38144, folder_);
    QCOMPARE(holder->Acquire(), CSingleInstance::Status::kFirst);
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("20")});
    QVERIFY(child.waitForStarted(5000));
    holder.reset();
    CSingleInstance next(kInstanceMutexName, 38144, folder_);
    QCOMPARE(next.Acquire(), CSingleInstance::Status::kFirst);
    child.kill();
    child.waitForFinished(5000);
  }

  // The guard cannot be created: reported as a failure, not as "running".
  void failsWhereNoFileCanBeMade() {
    CSingleInstance guard(kInstanceMutexName, 38144, "/nonexistent/xelbdevmgrx-test");
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFailed);
  }

  // The folder is made private on first use; a link planted in its place
  // is not followed, and a folder others may write is refused with a line.
  void folderIsTheUsersOwn() {
    CSingleInstance guard(kInstanceMutexName, 38144, folder_);
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFirst);
    struct stat status {};
    QCOMPARE(stat(folder_.c_str(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0700u & ~currentUmask());

    const std::string linked = dir_.filePath(QStringLiteral("linked")).toStdString();
    QCOMPARE(symlink(folder_.c_str(), linked.c_str()), 0);
    CSingleInstance throughLink(kInstanceMutexName, 38145, linked);
    QCOMPARE(throughLink.Acquire(), CSingleInstance::Status::kFailed);

    const std::string open = dir_.filePath(QStringLiteral("open")).toStdString();
    QCOMPARE(mkdir(open.c_str(), 0700), 0);
    QCOMPARE(chmod(open.c_str(), 01777), 0);
    QString err;
    CSingleInstance inOpenFolder(kInstanceMutexName, 38144, open);
    {
      StderrCapture capture;
      QCOMPARE(inOpenFolder.Acquire(), CSingleInstance::Status::kFailed);
      err = QString::fromStdString(capture.Text());
    }
    const QString line =
        QStringLiteral("Refusing the runtime folder %1: it may be written by other users.")
            .arg(QString::fromStdString(open));
    QVERIFY2(err.contains(line), qPrintable(err));
    QVERIFY(access((open + "/__CXelbDevMgrXApp_mutex__.38144.lock").c_str(), F_OK) != 0);
  }

  // A folder that cannot be used is refused with a line that says why.
  void aRefusedFolderSaysWhy_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("a link") << "link" << QStringLiteral("it is a symbolic link");
    QTest::newRow("a file") << "file" << QStringLiteral("it is not a folder");
    QTest::newRow("another user's") << "other" << QStringLiteral("it belongs to user 65534");
  }
  void aRefusedFolderSaysWhy() {
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    const std::string target = folder_ + "-target";
    QCOMPARE(mkdir(target.c_str(), 0700), 0);
    if (kind == "link") {
      QCOMPARE(symlink(target.c_str(), folder_.c_str()), 0);
    } else if (kind == "file") {
      const int fd = open(folder_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      QVERIFY(fd >= 0);
      close(fd);
    } else {
      if (geteuid() != 0) {
        QSKIP("only root can give a folder away");
      }
      QCOMPARE(mkdir(folder_.c_str(), 0700), 0);
      QCOMPARE(chown(folder_.c_str(), 65534, 65534), 0);
    }
    QString err;
    CSingleInstance guard(kInstanceMutexName, 38144, folder_);
    {
      StderrCapture capture;
      QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFailed);
      err = QString::fromStdString(capture.Text());
    }
    const QString line = QStringLiteral("Refusing the runtime folder %1: %2.")
                             .arg(QString::fromStdString(folder_), cause);
    QVERIFY2(err.contains(line), qPrintable(err));
    QVERIFY(!err.contains(QStringLiteral("..")));
    QVERIFY(access((target + "/__CXelbDevMgrXApp_mutex__.38144.lock").c_str(), F_OK) != 0);
  }

  // A folder of the user's own that others may read or search is made
  // private, and used.
  void anOpenFolderOfTheUsersOwnIsMadePrivate() {
    QCOMPARE(mkdir(folder_.c_str(), 0700), 0);
    QCOMPARE(chmod(folder_.c_str(), 0755), 0);
    CSingleInstance guard(kInstanceMutexName, 38144, folder_);
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFirst);
    struct stat status {};
    QCOMPARE(stat(folder_.c_str(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0700u);
  }

  // A symbolic link planted at the guard's path is not followed.
  void doesNotFollowLinks() {
    const QString target = dir_.filePath(QStringLiteral("victim"));
    QCOMPARE(mkdir(folder_.c_str(), 0700), 0);
    const std::string path = CSingleInstance::PathFor(kInstanceMutexName, 38144, folder_);
    QVERIFY(symlink(target.toLocal8Bit().constData(), path.c_str()) == 0);
    CSingleInstance guard(kInstanceMutexName, 38144, folder_);
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFailed);
    QVERIFY(access(target.toLocal8Bit().constData(), F_OK) != 0);  // nothing created
    unlink(path.c_str());
  }

  // A guard file that another user planted, or that others may write, could
  // be held or swapped by them: it is refused as a failure, with a line
  // saying why, never taken as ours.
  void refusesAFileAnotherUserCouldHold_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("cause");
    QTest::newRow("world-writable") << 0666 << false << QStringLiteral("may be written by other users");
    QTest::newRow("group-writable") << 0620 << false << QStringLiteral("may be written by other users");
    QTest::newRow("another user's") << 0600 << true << QStringLiteral("belongs to user 65534");
  }
  void refusesAFileAnotherUserCouldHold() {
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QString, cause);
    if (otherOwner && geteuid() != 0) {
      QSKIP("only root can give a file away");
    }
    mkdir(folder_.c_str(), 0700);
    const std::string path = CSingleInstance::PathFor(kInstanceMutexName, 38144, folder_);
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(fchmod(fd, static_cast<mode_t>(mode)), 0);
    if (otherOwner) {
      QCOMPARE(fchown(fd, 65534, 65534), 0);
    }
    close(fd);

    QString err;
    CSingleInstance guard(kInstanceMutexName, 38144, folder_);
    {
      StderrCapture capture;
      QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFailed);
      err = QString::fromStdString(capture.Text());
    }
    const QString line = QStringLiteral("Refusing the lock %1: it %2.")
                             .arg(QString::fromStdString(path), cause);
    QVERIFY2(err.contains(line), qPrintable(err));
    unlink(path.c_str());
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFirst);  // a file of our own is fine
  }

 private:
  static mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
  }

  QTemporaryDir dir_;
  int tests_ = 0;
  std::string folder_;  // the guards' folder of each test, not yet made
};

SHELL_TEST_CLASS(SingleInstanceTest);

#include "singleinstance_test.moc"
