// The single-instance guard: its file's place and name, exclusion, release,
// close-on-exec and refusal to follow a link. Across processes (kill -9
// included) it is exercised with the real program by process_test.py.
#include "singleinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "shell/shell_support.h"
#include "xelbdevmgrxapp.h"

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
  }

  void pathFollowsRuntimeDir_data() {
    QTest::addColumn<QByteArray>("runtimeDir");
    QTest::addColumn<QString>("folder");
    QTest::newRow("set") << QByteArray("/run/user/4242") << QStringLiteral("/run/user/4242");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("/tmp");
    QTest::newRow("unset") << QByteArray("-") << QStringLiteral("/tmp");
  }
  void pathFollowsRuntimeDir() {
    QFETCH(QByteArray, runtimeDir);
    QFETCH(QString, folder);
    if (runtimeDir == "-") {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }
    const std::string expected =
        folder.toStdString() + "/__CXelbDevMgrXApp_mutex__." + std::to_string(getuid()) + ".lock";
    QCOMPARE(CSingleInstance::PathFor(kInstanceMutexName), expected);
  }

  // A second guard of the same name is refused while the first holds the
  // lock, and gets it once the first is gone; the file stays.
  void excludesUntilReleased() {
    auto first = std::make_unique<CSingleInstance>(kInstanceMutexName);
    QCOMPARE(first->Acquire(), CSingleInstance::Status::kFirst);
    QCOMPARE(first->Acquire(), CSingleInstance::Status::kFirst);  // idempotent
    CSingleInstance second(kInstanceMutexName);
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kAlreadyRunning);
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kAlreadyRunning);
    const std::string path = first->Path();
    first.reset();
    QVERIFY(access(path.c_str(), F_OK) == 0);  // never removed
    QCOMPARE(second.Acquire(), CSingleInstance::Status::kFirst);
  }

  // A child process started while the lock is held does not keep it after
  // its parent lets go (the descriptor is close-on-exec).
  void childDoesNotInheritLock() {
    auto holder = std::make_unique<CSingleInstance>(kInstanceMutexName);
    QCOMPARE(holder->Acquire(), CSingleInstance::Status::kFirst);
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("20")});
    QVERIFY(child.waitForStarted(5000));
    holder.reset();
    CSingleInstance next(kInstanceMutexName);
    QCOMPARE(next.Acquire(), CSingleInstance::Status::kFirst);
    child.kill();
    child.waitForFinished(5000);
  }

  // The guard cannot be created: reported as a failure, not as "running".
  void failsWhereNoFileCanBeMade() {
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/xelbdevmgrx-test");
    CSingleInstance guard(kInstanceMutexName);
    QCOMPARE(guard.Acquire(), CSingleInstance::Status::kFailed);
  }

  // A symbolic link planted at the guard's path is not followed.
  void doesNotFollowLinks() {
    const QString target = dir_.filePath(QStringLiteral("victim"));
    const std::string path = CSingleInstance::PathFor(kInstanceMutexName);
    unlink(path.c_str());  // left by the tests before
    QVERIFY(symlink(target.toLocal8Bit().constData(), path.c_str()) == 0);
    CSingleInstance guard(kInstanceMutexName);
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
    const std::string path = CSingleInstance::PathFor(kInstanceMutexName);
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(fchmod(fd, static_cast<mode_t>(mode)), 0);
    if (otherOwner) {
      QCOMPARE(fchown(fd, 65534, 65534), 0);
    }
    close(fd);

    QString err;
    CSingleInstance guard(kInstanceMutexName);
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
  QTemporaryDir dir_;
};

SHELL_TEST_CLASS(SingleInstanceTest);

#include "singleinstance_test.moc"
