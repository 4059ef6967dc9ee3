// SIGINT, SIGTERM and SIGHUP reach the window thread as terminationRequested, from
// whichever thread they are delivered on, and also when they arrived before
// the bridge existed.
#include "signalbridge.h"

#include <pthread.h>
#include <signal.h>

#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "shell/shell_support.h"

class SignalBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(CSignalBridge::Install());
    QVERIFY(CSignalBridge::Install());  // a second call changes nothing
  }

  void signalsReachTheEventLoop_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
  }
  void signalsReachTheEventLoop() {
    QFETCH(int, signalNumber);
    CSignalBridge bridge;
    QSignalSpy spy(&bridge, &CSignalBridge::terminationRequested);
    QVERIFY(raise(signalNumber) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).toInt(), signalNumber);
  }

  void signalOnAnotherThread() {
    CSignalBridge bridge;
    QSignalSpy spy(&bridge, &CSignalBridge::terminationRequested);
    std::thread sender([] { pthread_kill(pthread_self(), SIGTERM); });
    sender.join();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).toInt(), int(SIGTERM));
  }

  // A signal that came before the event loop watched the pipe is not lost.
  void signalBeforeBridge() {
    QVERIFY(raise(SIGTERM) == 0);
    CSignalBridge bridge;
    QSignalSpy spy(&bridge, &CSignalBridge::terminationRequested);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
  }
};

SHELL_TEST_CLASS(SignalBridgeTest);

#include "signalbridge_test.moc"
