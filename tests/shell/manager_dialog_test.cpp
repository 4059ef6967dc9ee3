// The main dialog with the manager running on its worker thread: the hide,
// the status texts against the real manager, the ends of the modal run and
// the shutdown. Each test runs in a process of its own (the manager runs once
// per process) and binds the host port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTableWidget>
#include <QTimer>
#include <cstring>
#include <functional>
#include <memory>

#include "aboutdlg.h"
#include "record/counters.h"
#include "core/devmgr.h"
#include "detailsview.h"
#include "hostlink/packet.h"
#include "device/daqiox.h"
#include "devmgrxdlg.h"
#include "shell/shell_support.h"
#include "signalbridge.h"
#include "trayicon.h"

namespace {

constexpr int kWaitMs = 10000;  // generous bound for "it happened"

QString statusText(const CXelbDevMgrXDlg& dialog, int id) {
  auto* label = qobject_cast<QLabel*>(dialog.GetDlgItem(id));
  return label != nullptr ? label->text() : QStringLiteral("<missing>");
}

void clickButton(const CXelbDevMgrXDlg& dialog, int id) {
  qobject_cast<QPushButton*>(dialog.GetDlgItem(id))->click();
}

// Runs the dialog modally with script running inside the modal run; a script
// that fails ends the run itself so that the test reports instead of hanging.
int runModal(CXelbDevMgrXDlg& dialog, const std::function<void()>& script) {
  QTimer::singleShot(0, &dialog, [&dialog, &script] {
    script();
    if (QTest::currentTestFailed()) {
      dialog.OnClose();
    }
  });
  return dialog.DoModal();
}

// The local port of a connected socket: the host's port as the bridge sees it.
int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// Sends one INIT request with sequence number sequence; true when it all went.
bool sendInit(int fd, uint8_t sequence) {
  using namespace wire;
  uint8_t packet[kInitRequestLength] = {kClassDaq, kInitRequestLength, sequence, 0, kCommandInit};
  std::memcpy(packet + kInitRequestPattern, initSyncPattern, kInitPatternLength);
  packet[kChecksum] = packetChecksum(packet);
  return send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
}

QString counterCell(const CXelbDevMgrXDlg& dialog, Counter counter, int column) {
  const QTableWidgetItem* item =
      dialog.Details()->Counters()->item(static_cast<int>(counter), column);
  return item != nullptr ? item->text() : QString();
}

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

class ManagerDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt's offscreen platform has no system tray: the tests stand for a
  // desktop with one unless they say otherwise.
  void init() {
    qunsetenv("XELBSIM_DEVICES");
    CXelbDevMgrXDlg::SetSystemTrayProbe([] { return true; });
  }
  void cleanup() { CXelbDevMgrXDlg::SetSystemTrayProbe(nullptr); }

  // Without a system tray nothing could bring a hidden window back: it stays
  // shown (minimised) tick after tick, with no tray icon, and the manager
  // serves hosts meanwhile.
  void staysReachableWithoutTray() {
    CXelbDevMgrXDlg::SetSystemTrayProbe([] { return false; });
    StderrCapture capture;
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    bool closedByTest = false;
    const int result = runModal(*dialog, [&] {
      QVERIFY(dialog->isVisible() && dialog->isMinimized());
      QVERIFY(dialog->TrayIcon() == nullptr);
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      // A host's arrival is seen through the tick: the window is still there.
      const int host = connectLoopback(testHostPort);
      QVERIFY(host >= 0);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus), QStringLiteral("Connected"),
                                kWaitMs);
      QVERIFY(dialog->isVisible());
      QVERIFY(dialog->TimerId() != 0);
      closeSocket(host);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus),
                                QStringLiteral("Not connected"), kWaitMs);
      QVERIFY(dialog->isVisible());
      // Leave the script: a timer started after the status timer fires
      // after its ticks, the first one among them.
      QTimer::singleShot(5 * kStatusTimerPeriodMs, dialog.get(), [&] {
        [&] {
          QVERIFY(dialog->isVisible());
          QVERIFY(dialog->isMinimized());
          closedByTest = true;
          clickButton(*dialog, kIdClose);
        }();
        if (QTest::currentTestFailed()) dialog->OnClose();
      });
    });
    QVERIFY(closedByTest);
    QCOMPARE(result, int(QDialog::Rejected));
  }

  // Shown minimised, hidden at the first tick and hidden for good; the modal
  // run goes on and the manager keeps serving hosts.
  void hidesAfterFirstTickAndKeepsServing() {
    StderrCapture capture;
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    bool shownMinimised = false;
    bool closedByTest = false;
    const int result = runModal(*dialog, [&] {
      shownMinimised = dialog->isVisible() && dialog->isMinimized();
      QVERIFY(dialog->TimerId() != 0);
      QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), kWaitMs);
      // Leave the script: the modal run itself must survive the hide and
      // still be running when this timer fires.
      QTimer::singleShot(500, dialog.get(), [&] {
        [&] {
          QVERIFY(!dialog->isVisible());  // five more ticks: still hidden
          QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);

          // The about item is offered in the window's own menu.
          QMenu* menu = dialog->SystemMenu();
          QVERIFY(menu != nullptr);
          QCOMPARE(menu->actions().size(), 1);
          QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("&About XelbDevMgrX..."));
          bool aboutShown = false;
          QTimer::singleShot(0, dialog.get(), [&] {
            QTRY_VERIFY_WITH_TIMEOUT(dialog->AboutBox() != nullptr, kWaitMs);
            aboutShown = true;
            dialog->AboutBox()->accept();
          });
          menu->actions().at(0)->trigger();
          QVERIFY(aboutShown);
          QVERIFY(!dialog->isVisible());

          closedByTest = true;
          clickButton(*dialog, kIdClose);
        }();
        if (QTest::currentTestFailed()) dialog->OnClose();
      });
    });
    QVERIFY(shownMinimised);
    QVERIFY(closedByTest);
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(dialog->TimerId(), 0);
    dialog.reset();
    QVERIFY(contains(capture.Text(), "XelbDevMgr is shutting down."));
    QVERIFY(!portAccepts(testHostPort));
  }

  // "Connecting" stays while daqOpen runs on the worker thread (held inside
  // exclusive access by the scripted library), then "Connected"; a suspend
  // query is denied while the stream is open; Disconnect returns it.
  void connectShowsConnectingWhileOpenRuns() {
    installGatedLibrary();
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      QCOMPARE(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Not connected"));
      clickButton(*dialog, kIdConnect);
      QTRY_VERIFY_WITH_TIMEOUT(exclusiveRequests() > 0, kWaitMs);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Connecting"),
                                kWaitMs);
      QTest::qWait(300);
      QCOMPARE(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Connecting"));
      QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryAllow);

      releaseExclusiveGate();
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Connected"),
                                kWaitMs);
      QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryDeny);

      clickButton(*dialog, kIdDisconnect);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus),
                                QStringLiteral("Not connected"), kWaitMs);
      QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryAllow);
      dialog->OnClose();
    });
    dialog.reset();
    QVERIFY(!daqIsOpen());
  }

  // The simulated handheld (libxelb.so beside the test program).
  void connectAndDisconnectSimulatedCorvane() {
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      clickButton(*dialog, kIdConnect);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Connected"),
                                kWaitMs);
      QVERIFY(daqIsOpen());
      QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryDeny);
      clickButton(*dialog, kIdDisconnect);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus),
                                QStringLiteral("Not connected"), kWaitMs);
      QVERIFY(!daqIsOpen());
      QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryAllow);
      dialog->OnClose();
    });
    dialog.reset();
  }

  // Nothing attached: the attempt fails, the request is cleared and the
  // status falls back to "Not connected".
  void connectWithNoCorvane() {
    qputenv("XELBSIM_DEVICES", "");
    StderrCapture capture;
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      clickButton(*dialog, kIdConnect);
      QTRY_VERIFY_WITH_TIMEOUT(!mgrConnectRequest.load(), kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(contains(capture.Text(), "XelbDevMgrX cannot find any Corvanes."),
                               kWaitMs);
      QTest::qWait(250);  // two ticks after the attempt
      QCOMPARE(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Not connected"));
      QVERIFY(!daqIsOpen());
      dialog->OnClose();
    });
    dialog.reset();
  }

  // A host on the server port shows as "Connected" within a tick or two and
  // goes back to "Not connected" when it closes its socket.
  void hostArrivalAndDeparture() {
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      for (int round = 0; round < 2; ++round) {
        QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus),
                                  QStringLiteral("Not connected"), kWaitMs);
        const int host = connectLoopback(testHostPort);
        QVERIFY(host >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus),
                                  QStringLiteral("Connected"), kWaitMs);
        closeSocket(host);
        QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus),
                                  QStringLiteral("Not connected"), kWaitMs);
      }
      dialog->OnClose();
    });
    dialog.reset();
  }

  // Once hidden, the window has no tick at all; the status texts and the
  // tray's tooltip still follow a host and the DAQX stream, brought by the
  // manager's own changes. Shown again, it ticks until hidden again.
  void hiddenWindowFollowsChangesWithoutTick() {
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      dialog->CreateTrayIcon();
      QVERIFY(dialog->TrayIcon() != nullptr);
      QString hostLine;  // the tray names the host while it is served
      const auto tooltipSays = [&](const char* emulator, const char* corvane) {
        QString expected = QStringLiteral("XelbDevMgrX\nEmulator status: %1\nCorvane status: %2")
                               .arg(QLatin1String(emulator), QLatin1String(corvane));
        if (QLatin1String(emulator) == QLatin1String("Connected")) {
          expected += hostLine;
        }
        return dialog->TrayIcon()->ToolTip() == expected;
      };
      QCOMPARE(dialog->TimerId(), 0);

      const int host = connectLoopback(testHostPort);
      QVERIFY(host >= 0);
      hostLine = QStringLiteral("\nHost: 127.0.0.1 port %1").arg(localPort(host));
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus), QStringLiteral("Connected"),
                                kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(tooltipSays("Connected", "Not connected"), kWaitMs);

      clickButton(*dialog, kIdConnect);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus), QStringLiteral("Connected"),
                                kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(tooltipSays("Connected", "Connected"), kWaitMs);

      clickButton(*dialog, kIdDisconnect);
      closeSocket(host);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdCorvaneStatus),
                                QStringLiteral("Not connected"), kWaitMs);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus),
                                QStringLiteral("Not connected"), kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(tooltipSays("Not connected", "Not connected"), kWaitMs);
      QCOMPARE(dialog->TimerId(), 0);  // all of it without a tick

      dialog->ShowStatusWindow();
      QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitMs);
      QVERIFY(dialog->TimerId() != 0);
      dialog->hide();
      QCOMPARE(dialog->TimerId(), 0);
      dialog->OnClose();
    });
    dialog.reset();
  }

  // Shown with its details, the window follows a host's session in them:
  // who it is, what it sent, and that it left.
  void detailsFollowAHostSession() {
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      dialog->ShowStatusWindow();
      QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitMs);
      clickButton(*dialog, kIdDetails);
      QVERIFY(dialog->DetailsShown());
      CDetailsView* details = dialog->Details();
      // The port probes above were hosts too: the last may still be leaving.
      QTRY_VERIFY_WITH_TIMEOUT(details->HostText().startsWith(QStringLiteral("none;")), kWaitMs);

      const int host = connectLoopback(testHostPort);
      QVERIFY(host >= 0);
      const QString who = QStringLiteral("127.0.0.1 port %1, connected since ").arg(localPort(host));
      QTRY_VERIFY_WITH_TIMEOUT(details->HostText().startsWith(who), kWaitMs);
      // The tally (the probes counted) is whatever it is now, and the same
      // once this host left.
      const QString tally = details->HostText().section(QStringLiteral("; "), 1);
      QVERIFY2(tally.endsWith(QStringLiteral(" refused since start")), qPrintable(tally));

      for (uint8_t sequence = 1; sequence <= 3; ++sequence) {
        QVERIFY(sendInit(host, sequence));
      }
      // Three INITs in, three replies of 26 bytes out, for this host as for the run.
      QTRY_COMPARE_WITH_TIMEOUT(counterCell(*dialog, Counter::kInits, 2), QStringLiteral("3"),
                                kWaitMs);
      QTRY_COMPARE_WITH_TIMEOUT(counterCell(*dialog, Counter::kHostBytesOut, 2),
                                QString::number(3 * wire::kInitReplyLength), kWaitMs);
      QCOMPARE(counterCell(*dialog, Counter::kHostBytesIn, 2),
               QString::number(3 * wire::kInitRequestLength));
      QCOMPARE(counterCell(*dialog, Counter::kInits, 1), QStringLiteral("3"));
      QCOMPARE(counterCell(*dialog, Counter::kBadChecksums, 2), QStringLiteral("0"));

      closeSocket(host);
      QTRY_COMPARE_WITH_TIMEOUT(details->HostText(), QStringLiteral("none; ") + tally, kWaitMs);
      clickButton(*dialog, kIdDetails);
      QVERIFY(!dialog->DetailsShown());
      dialog->OnClose();
    });
    dialog.reset();
  }

  // Close with a host connected: the window goes first, the manager keeps
  // running until the dialog object is destroyed, and destroying it returns
  // only after the manager has traced its shutdown and returned.
  void closeWhileHostConnectedWaitsForShutdown() {
    StderrCapture capture;
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    int host = -1;
    const int result = runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      host = connectLoopback(testHostPort);
      QVERIFY(host >= 0);
      QTRY_COMPARE_WITH_TIMEOUT(statusText(*dialog, kIdEmulatorStatus), QStringLiteral("Connected"),
                                kWaitMs);
      clickButton(*dialog, kIdClose);
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(!dialog->isVisible());
    QVERIFY(!contains(capture.Text(), "XelbDevMgr is shutting down."));
    QVERIFY(mgrLibraryHandle.load() != 0);

    dialog.reset();
    QVERIFY(contains(capture.Text(), "XelbDevMgr is shutting down."));
    QCOMPARE(mgrLibraryHandle.load(), XelbHandle{0});  // shutdown ran to its end
    QVERIFY(waitForPeerClose(host, 1000));             // the host was dropped
    closeSocket(host);
    QVERIFY(!portAccepts(testHostPort));
  }

  void endsModalRun_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("closeButton") << 0;
    QTest::newRow("escape") << 1;
    QTest::newRow("windowClose") << 2;
    QTest::newRow("trayQuit") << 3;
    QTest::newRow("sigterm") << 4;
    QTest::newRow("sigintDuringAbout") << 5;
  }
  // Every way out ends the run with Rejected, after the hide, and the manager
  // then shuts down.
  void endsModalRun() {
    QFETCH(int, how);
    QVERIFY(CSignalBridge::Install());
    StderrCapture capture;
    auto dialog = std::make_unique<CXelbDevMgrXDlg>();
    CSignalBridge bridge;
    CXelbDevMgrXDlg* target = dialog.get();
    connect(&bridge, &CSignalBridge::terminationRequested, target,
            [target](int) { target->EndModalRun(); });
    const int result = runModal(*dialog, [&] {
      QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), kWaitMs);
      QTRY_VERIFY_WITH_TIMEOUT(portAccepts(testHostPort), kWaitMs);
      switch (how) {
        case 0:
          clickButton(*dialog, kIdClose);
          break;
        case 1:
          dialog->ShowStatusWindow();
          QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitMs);
          QTest::keyClick(dialog.get(), Qt::Key_Escape);
          break;
        case 2:
          dialog->ShowStatusWindow();
          QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitMs);
          QTest::qWait(300);  // the hide happens once in the program's life
          QVERIFY(dialog->isVisible());
          QVERIFY(dialog->close());
          break;
        case 3:
          dialog->EndModalRun();
          break;
        case 4:
          raise(SIGTERM);
          break;
        case 5:
          QTimer::singleShot(0, dialog.get(), [&] {
            QTRY_VERIFY_WITH_TIMEOUT(dialog->AboutBox() != nullptr, kWaitMs);
            raise(SIGINT);
          });
          dialog->OnSysCommand(kIdmAboutBox);  // returns when the signal closed it
          break;
      }
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(dialog->AboutBox() == nullptr);
    dialog.reset();
    QVERIFY(contains(capture.Text(), "XelbDevMgr is shutting down."));
  }
};

SHELL_TEST_CLASS(ManagerDialogTest);

#include "manager_dialog_test.moc"
