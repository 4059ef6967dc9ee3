// The main dialog, the about box and the tray menu without the manager
// running: template, status logic, suspend guard, about item.
#include <QDateTime>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "aboutdlg.h"
#include "core/bridgestatus.h"
#include "core/devmgr.h"
#include "core/statusjson.h"
#include "detailsview.h"
#include "devmgrxdlg.h"
#include "dialogunits.h"
#include "shell/shell_support.h"
#include "trayicon.h"
#include "xelbdevmgrxapp.h"

namespace {

QLabel* statusLabel(const CXelbDevMgrXDlg& dialog, int id) {
  return qobject_cast<QLabel*>(dialog.GetDlgItem(id));
}

QGroupBox* groupNamed(const QWidget& dialog, const QString& title) {
  for (QGroupBox* box : dialog.findChildren<QGroupBox*>()) {
    if (box->title() == title) return box;
  }
  return nullptr;
}

// The next widget in the focus chain that Tab stops at.
QWidget* nextTabStop(QWidget* from) {
  for (QWidget* w = from->nextInFocusChain(); w != nullptr && w != from;
       w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isEnabled()) return w;
  }
  return nullptr;
}

}  // namespace

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    mgrConnectRequest.store(false);
    mgrDisconnectRequest.store(false);
  }

  // The window and its controls as the template gives them, in pixels
  // through the dialog units of the dialog's own font.
  void templateLayout() {
    CXelbDevMgrXDlg dialog;
    const CDialogUnits units(dialog.font());
    QCOMPARE(dialog.font().pointSize(), 8);
    QVERIFY(units.BaseWidth() > 0 && units.BaseHeight() > 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("XelbDevMgrX"));
    QCOMPARE(dialog.size(), QSize(units.X(257), units.Y(138)));
    QVERIFY(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));

    struct Row {
      int id;
      const char* text;
      QRect dlu;
    };
    const Row rows[] = {
        {kIdClose, "Close", {200, 115, 50, 16}},
        {kIdEmulatorStatus, "Not connected", {23, 33, 82, 8}},
        {kIdCorvaneStatus, "Not connected", {143, 33, 82, 8}},
        {kIdConnect, "Connect", {161, 55, 50, 14}},
        {kIdDisconnect, "Disconnect", {161, 76, 50, 14}},
        {kIdDetails, "Details >>", {16, 115, 56, 16}},
    };
    for (const Row& row : rows) {
      QWidget* control = dialog.GetDlgItem(row.id);
      QVERIFY2(control != nullptr, row.text);
      const QRect expected =
          units.Rect(row.dlu.x(), row.dlu.y(), row.dlu.width(), row.dlu.height());
      QCOMPARE(control->geometry(), expected);
      if (auto* button = qobject_cast<QPushButton*>(control)) {
        QCOMPARE(button->text(), QString::fromLatin1(row.text));
      } else {
        auto* label = qobject_cast<QLabel*>(control);
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), QString::fromLatin1(row.text));
        QVERIFY(label->alignment() & Qt::AlignHCenter);
      }
    }
    QVERIFY(qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdClose))->isDefault());
    QVERIFY(!qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdConnect))->isDefault());
    QVERIFY(dialog.GetDlgItem(4242) == nullptr);

    QGroupBox* emulator = groupNamed(dialog, QStringLiteral("Emulator status"));
    QGroupBox* corvane = groupNamed(dialog, QStringLiteral("Corvane status"));
    QVERIFY(emulator != nullptr && corvane != nullptr);
    QCOMPARE(emulator->geometry(), units.Rect(16, 14, 100, 85));
    QCOMPARE(corvane->geometry(), units.Rect(136, 14, 100, 85));

    // Tab stops in order: Close, Connect, Disconnect, then the details'
    // button below them, and round again.
    QCOMPARE(nextTabStop(dialog.GetDlgItem(kIdClose)), dialog.GetDlgItem(kIdConnect));
    QCOMPARE(nextTabStop(dialog.GetDlgItem(kIdConnect)), dialog.GetDlgItem(kIdDisconnect));
    QCOMPARE(nextTabStop(dialog.GetDlgItem(kIdDisconnect)), dialog.GetDlgItem(kIdDetails));
    QCOMPARE(nextTabStop(dialog.GetDlgItem(kIdDetails)), dialog.GetDlgItem(kIdClose));
  }

  // The details part opens below the template's controls, which stay where
  // they are; the button says which way it goes and closes it again.
  void detailsPartGrowsTheWindowBelowTheTemplate() {
    CXelbDevMgrXDlg dialog;
    const CDialogUnits units(dialog.font());
    auto* button = qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdDetails));
    QVERIFY(button != nullptr);
    QVERIFY(dialog.Details() != nullptr);
    QVERIFY(!dialog.Details()->isVisibleTo(&dialog));
    const QRect close = dialog.GetDlgItem(kIdClose)->geometry();

    button->click();
    QVERIFY(dialog.DetailsShown());
    QVERIFY(dialog.Details()->isVisibleTo(&dialog));
    QCOMPARE(button->text(), QStringLiteral("<< Details"));
    QCOMPARE(dialog.size(), QSize(units.X(257), units.Y(138 + 236)));
    QCOMPARE(dialog.GetDlgItem(kIdClose)->geometry(), close);
    QVERIFY(dialog.Details()->geometry().top() >= close.bottom());
    QVERIFY(dialog.rect().contains(dialog.Details()->geometry()));

    button->click();
    QVERIFY(!dialog.DetailsShown());
    QVERIFY(!dialog.Details()->isVisibleTo(&dialog));
    QCOMPARE(button->text(), QStringLiteral("Details >>"));
    QCOMPARE(dialog.size(), QSize(units.X(257), units.Y(138)));
  }

  // What the details show for one snapshot: the host by address and port
  // (IPv6 in brackets), the DAQX stream, the open children, the write buffer
  // and every counter since start-up and for this host.
  void detailsShowOneSnapshot() {
    CDetailsView view;
    BridgeStatus status;
    status.host.served = 4;
    status.host.refused = 2;
    view.ShowStatus(status);
    QCOMPARE(view.HostText(), QStringLiteral("none; 4 served, 2 refused since start"));
    QCOMPARE(view.DaqxText(), QStringLiteral("closed"));
    QCOMPARE(view.ChildrenText(), QStringLiteral("none (the Controller is closed)"));
    QCOMPARE(view.WriteBufferText(), QStringLiteral("not open"));

    status.host.connected = true;
    status.host.address = "192.0.2.7";
    status.host.port = 40112;
    status.host.connectedSince = QDateTime(QDate(2026, 12, 16), QTime(3, 4, 5)).toSecsSinceEpoch();
    status.daqxOpen = true;
    status.daqxDevice = "DAQX SIM 1";
    status.controllerOpen = true;
    status.children.push_back({0x00000002, 8, "Serial SIM 1"});
    status.children.push_back({0x00000103, 3, "Drell SIM 1"});
    status.writeBufferUsed = 1234;
    status.writeBufferCapacity = 50000;
    for (size_t i = 0; i < kCounterCount; ++i) {
      status.sinceStart.value[i] = 1000 + i;
      status.sinceHost.value[i] = 10 + i;
    }
    view.ShowStatus(status);
    QCOMPARE(view.HostText(), QStringLiteral("192.0.2.7 port 40112, connected since "
                                             "2026-12-16 03:04:05; 4 served, 2 refused since "
                                             "start"));
    QCOMPARE(view.DaqxText(), QStringLiteral("open (DAQX SIM 1)"));
    QCOMPARE(view.ChildrenText(), QStringLiteral("0x00000002  type 8  Serial SIM 1\n"
                                                 "0x00000103  type 3  Drell SIM 1"));
    QCOMPARE(view.WriteBufferText(), QStringLiteral("1234 of 50000 bytes waiting for the host"));
    const QTableWidget* counters = view.Counters();
    QCOMPARE(counters->rowCount(), int(kCounterCount));
    for (size_t i = 0; i < kCounterCount; ++i) {
      const int row = int(i);
      QCOMPARE(counters->item(row, 0)->text(),
               QString::fromLatin1(statusCounterLabel(static_cast<Counter>(i))));
      QCOMPARE(counters->item(row, 1)->text(), QString::number(1000 + i));
      QCOMPARE(counters->item(row, 2)->text(), QString::number(10 + i));
    }

    status.host.address = "2001:db8::5";
    status.host.port = 5000;
    status.children.clear();
    view.ShowStatus(status);
    QVERIFY2(view.HostText().startsWith(QStringLiteral("[2001:db8::5] port 5000, connected")),
             qPrintable(view.HostText()));
    QCOMPARE(view.ChildrenText(), QStringLiteral("none"));
  }

  // A horizontal dialog unit is a quarter of the font's average character
  // width, a vertical one an eighth of its line height; a count of units is
  // the nearest whole pixel, halves up, and position and size are converted
  // apart. The dialog's font at many pixel sizes gives base sizes of every
  // remainder, so exact halves are met as well as the ordinary cases.
  void dialogUnitRounding() {
    CXelbDevMgrXDlg dialog;
    bool metHalfX = false;
    bool metHalfY = false;
    for (int pixelSize = 0; pixelSize <= 40; ++pixelSize) {
      QFont font = dialog.font();
      if (pixelSize > 0) font.setPixelSize(pixelSize);  // 0: the dialog's own 8 pt
      const QFontMetrics metrics(font);
      const int cx = metrics.averageCharWidth();
      const int cy = metrics.height();
      const CDialogUnits units(font);
      QCOMPARE(units.BaseWidth(), cx);
      QCOMPARE(units.BaseHeight(), cy);
      QVERIFY(cx > 0 && cy > 0);
      for (int k : {1, 2, 3, 64}) {  // whole base sizes land on whole pixels
        QCOMPARE(units.X(4 * k), k * cx);
        QCOMPARE(units.Y(8 * k), k * cy);
      }
      for (int dlu = 0; dlu <= 300; ++dlu) {
        // Four times the pixels against dlu base widths (eight times against
        // base heights): within half a pixel, an exact half rounded up.
        const int xOff = 4 * units.X(dlu) - dlu * cx;
        const int yOff = 8 * units.Y(dlu) - dlu * cy;
        QVERIFY2(xOff > -2 && xOff <= 2, qPrintable(QStringLiteral("X(%1) = %2, base width %3")
                                                       .arg(dlu).arg(units.X(dlu)).arg(cx)));
        QVERIFY2(yOff > -4 && yOff <= 4, qPrintable(QStringLiteral("Y(%1) = %2, base height %3")
                                                       .arg(dlu).arg(units.Y(dlu)).arg(cy)));
        metHalfX = metHalfX || xOff == 2;
        metHalfY = metHalfY || yOff == 4;
        // A control's size does not depend on where it stands.
        QCOMPARE(units.Rect(dlu, dlu, 7, 5), QRect(QPoint(units.X(dlu), units.Y(dlu)),
                                                  QSize(units.X(7), units.Y(5))));
      }
    }
    QVERIFY2(metHalfX && metHalfY, "no font size gave an exact half pixel to round");
  }

  // Status texts follow the request flag and the stream; buttons set the
  // manager's requests; nothing hides while the window was never shown.
  void statusFollowsRequests() {
    CXelbDevMgrXDlg dialog;
    QLabel* corvane = statusLabel(dialog, kIdCorvaneStatus);
    QLabel* emulator = statusLabel(dialog, kIdEmulatorStatus);

    qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdConnect))->click();
    QVERIFY(mgrConnectRequest.load());
    dialog.OnTimer();
    QCOMPARE(corvane->text(), QStringLiteral("Connecting"));
    QCOMPARE(emulator->text(), QStringLiteral("Not connected"));

    mgrConnectRequest.store(false);
    dialog.OnTimer();
    QCOMPARE(corvane->text(), QStringLiteral("Not connected"));

    qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdDisconnect))->click();
    QVERIFY(mgrDisconnectRequest.load());
    QVERIFY(!mgrConnectRequest.load());
  }

  // A control that cannot be found is skipped; the other is still updated.
  void statusSkipsMissingControls() {
    CXelbDevMgrXDlg dialog;
    statusLabel(dialog, kIdEmulatorStatus)->setText(QStringLiteral("stale"));
    delete dialog.GetDlgItem(kIdCorvaneStatus);
    dialog.OnTimer();
    QCOMPARE(statusLabel(dialog, kIdEmulatorStatus)->text(), QStringLiteral("Not connected"));
    delete dialog.GetDlgItem(kIdEmulatorStatus);
    dialog.OnTimer();  // nothing left to update; must not fail
    QVERIFY(dialog.GetDlgItem(kIdEmulatorStatus) == nullptr);
  }

  void suspendDecision_data() {
    QTest::addColumn<uint>("event");
    QTest::addColumn<bool>("streamOpen");
    QTest::addColumn<uint>("answer");
    QTest::newRow("query, stream open") << 0u << true << 0x424D5144u;
    QTest::newRow("query, stream closed") << 0u << false << 1u;
    QTest::newRow("suspend notice, stream open") << 4u << true << 1u;
    QTest::newRow("resume notice, stream open") << 7u << true << 1u;
    QTest::newRow("resume notice, stream closed") << 7u << false << 1u;
  }
  void suspendDecision() {
    QFETCH(uint, event);
    QFETCH(bool, streamOpen);
    QFETCH(uint, answer);
    QCOMPARE(::suspendDecision(event, streamOpen), answer);
  }

  // With no stream open a suspend query is allowed.
  void powerBroadcastWithStreamClosed() {
    QCOMPARE(CXelbDevMgrXDlg::OnPowerBroadcast(kPbtApmQuerySuspend, 0), kBroadcastQueryAllow);
  }

  void aboutItem_data() {
    QTest::addColumn<uint>("command");
    QTest::addColumn<bool>("opens");
    QTest::newRow("about") << 0x10u << true;
    QTest::newRow("about, low bits set") << 0x1Fu << true;
    QTest::newRow("other command") << 0x20u << false;
    QTest::newRow("close command") << 0xF060u << false;
  }
  // The about item runs the about box modally; OK ends it.
  void aboutItem() {
    QFETCH(uint, command);
    QFETCH(bool, opens);
    CXelbDevMgrXDlg dialog;
    bool seen = false;
    QString caption;
    QString version;
    QString okText;
    bool okDefault = false;
    QTimer::singleShot(0, &dialog, [&] {
      CAboutDlg* about = dialog.AboutBox();
      if (about == nullptr) return;
      QTRY_VERIFY_WITH_TIMEOUT(about->isVisible(), 5000);
      seen = true;
      caption = about->windowTitle();
      version = about->findChild<QLabel*>(QStringLiteral("version"))->text();
      auto* ok = about->findChild<QPushButton*>(QStringLiteral("ok"));
      okText = ok->text();
      okDefault = ok->isDefault();
      ok->click();
    });
    dialog.OnSysCommand(command);  // returns once the about box has ended
    QCOMPARE(seen, opens);
    QVERIFY(dialog.AboutBox() == nullptr);
    if (opens) {
      QCOMPARE(caption, QStringLiteral("About XelbDevMgrX"));
      QCOMPARE(version, QStringLiteral("XelbDevMgrX Version 1.0"));
      QCOMPARE(okText, QStringLiteral("OK"));
      QVERIFY(okDefault);
    }
  }

  void aboutBoxTemplate() {
    CAboutDlg about;
    const CDialogUnits units(about.font());
    QCOMPARE(about.size(), QSize(units.X(235), units.Y(55)));
    QCOMPARE(about.findChild<QPushButton*>(QStringLiteral("ok"))->geometry(),
             units.Rect(178, 7, 50, 16));
    QCOMPARE(about.findChild<QLabel*>(QStringLiteral("version"))->geometry(),
             units.Rect(40, 10, 119, 8));
    QVERIFY(!about.findChild<QLabel*>(QStringLiteral("description"))->text().isEmpty());
  }

  // Escape ends a run the same way Close does: result Rejected.
  void closeButtonAndEscapeReject() {
    CXelbDevMgrXDlg dialog;
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    dialog.show();
    qobject_cast<QPushButton*>(dialog.GetDlgItem(kIdClose))->click();
    QCOMPARE(finished.count(), 2);
    QCOMPARE(finished.at(1).at(0).toInt(), int(QDialog::Rejected));
  }

  // The tray menu drives the dialog; its tooltip carries both statuses.
  void trayMenu() {
    CXelbDevMgrXDlg dialog;
    CTrayIcon tray(&dialog, dialog.Icon());
    QStringList texts;
    for (QAction* action : tray.Menu()->actions()) {
      if (!action->isSeparator()) texts << action->text();
    }
    QCOMPARE(texts,
             QStringList({QStringLiteral("&Show status window"), QStringLiteral("&Connect"),
                          QStringLiteral("&Disconnect"), QStringLiteral("&About XelbDevMgrX..."),
                          QStringLiteral("&Quit")}));
    QVERIFY(tray.ToolTip().contains(QStringLiteral("Emulator status: Not connected")));
    tray.SetStatus(QStringLiteral("Connected"), QStringLiteral("Connecting"));
    QVERIFY(tray.ToolTip().contains(QStringLiteral("Emulator status: Connected")));
    QVERIFY(tray.ToolTip().contains(QStringLiteral("Corvane status: Connecting")));
    QVERIFY(!tray.ToolTip().contains(QStringLiteral("Host:")));
    // The host served is named on a line of its own, and gone with it.
    tray.SetStatus(QStringLiteral("Connected"), QStringLiteral("Connecting"),
                   QStringLiteral("127.0.0.1 port 40112"));
    QCOMPARE(tray.ToolTip(), QStringLiteral("XelbDevMgrX\nEmulator status: Connected\n"
                                            "Corvane status: Connecting\n"
                                            "Host: 127.0.0.1 port 40112"));
    tray.SetStatus(QStringLiteral("Not connected"), QStringLiteral("Connecting"));
    QVERIFY(!tray.ToolTip().contains(QStringLiteral("Host:")));

    const auto actions = tray.Menu()->actions();
    auto find = [&](const QString& text) -> QAction* {
      for (QAction* action : actions) {
        if (action->text() == text) return action;
      }
      return nullptr;
    };
    find(QStringLiteral("&Connect"))->trigger();
    QVERIFY(mgrConnectRequest.load());
    find(QStringLiteral("&Disconnect"))->trigger();
    QVERIFY(mgrDisconnectRequest.load());
    QVERIFY(!dialog.isVisible());
    find(QStringLiteral("&Show status window"))->trigger();
    QVERIFY(dialog.isVisible());
    QSignalSpy finished(&dialog, &QDialog::finished);
    find(QStringLiteral("&Quit"))->trigger();
    QCOMPARE(finished.count(), 1);
  }

  void headlessPlatform_data() {
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("needed");
    // "-" stands for unset.
    QTest::newRow("nothing set") << QByteArray("-") << QByteArray("-") << QByteArray("-") << true;
    QTest::newRow("all empty") << QByteArray("") << QByteArray("") << QByteArray("") << true;
    QTest::newRow("X display") << QByteArray(":0") << QByteArray("-") << QByteArray("-") << false;
    QTest::newRow("Wayland") << QByteArray("-") << QByteArray("wayland-0") << QByteArray("-")
                             << false;
    QTest::newRow("platform chosen")
        << QByteArray("-") << QByteArray("-") << QByteArray("minimal") << false;
  }
  void headlessPlatform() {
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, platform);
    QFETCH(bool, needed);
    auto value = [](const QByteArray& v) { return v == "-" ? nullptr : v.constData(); };
    QCOMPARE(
        CAppProcess::HeadlessPlatformNeeded(value(display), value(wayland), value(platform)),
        needed);
  }
};

SHELL_TEST_CLASS(DialogTest);

#include "dialog_test.moc"
