#include "devmgrxdlg.h"

#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimerEvent>

#include "aboutdlg.h"
#include "appicon.h"
#include "core/bridgestatus.h"
#include "record/counters.h"
#include "core/devmgr.h"
#include "hostlink/managerstate.h"
#include "hostlink/mgrstatus.h"
#include "device/daqiox.h"
#include "detailsview.h"
#include "dialogunits.h"
#include "threadwake.h"
#include "framework/gthread.h"
#include "trayicon.h"

namespace {

// The window hides itself at most once in the life of the program, at the
// first status tick after it was shown, and only into a tray icon.
bool hideOnce = true;

// Window thread only; null: Qt's own answer.
CXelbDevMgrXDlg::SystemTrayProbe systemTrayProbe = nullptr;

bool systemTrayAvailable() {
  return systemTrayProbe != nullptr ? systemTrayProbe()
                                    : QSystemTrayIcon::isSystemTrayAvailable();
}

const char kControlIdProperty[] = "controlId";

// The window's height in dialog units, without and with the details part.
constexpr int kHeightDlu = 138;
constexpr int kDetailsHeightDlu = 236;
constexpr char kDetailsShow[] = "Details >>";
constexpr char kDetailsHide[] = "<< Details";

void setControlId(QWidget* control, int id) { control->setProperty(kControlIdProperty, id); }

}  // namespace

uint32_t suspendDecision(uint32_t event, bool streamOpen) {
  if (event == kPbtApmQuerySuspend && streamOpen) {
    return kBroadcastQueryDeny;
  }
  return kBroadcastQueryAllow;
}

CXelbDevMgrXDlg::CXelbDevMgrXDlg(QWidget* parent) : QDialog(parent), icon_(shellAppIcon()) {
  // Caption, system menu and minimise box; a window of its own in the task bar.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("XelbDevMgrX"));
  setFont(dialogTemplateFont());
  const CDialogUnits units(font());
  setFixedSize(units.X(257), units.Y(kHeightDlu));

  // Controls in tab order, positions in dialog units.
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setGeometry(units.Rect(200, 115, 50, 16));
  close->setDefault(true);
  setControlId(close, kIdClose);
  connect(close, &QPushButton::clicked, this, [this] { OnClose(); });

  auto* emulatorGroup = new QGroupBox(QStringLiteral("Emulator status"), this);
  emulatorGroup->setGeometry(units.Rect(16, 14, 100, 85));
  auto* emulatorStatus = new QLabel(QString::fromLatin1(kStatusNotConnected), this);
  emulatorStatus->setGeometry(units.Rect(23, 33, 82, 8));
  emulatorStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setControlId(emulatorStatus, kIdEmulatorStatus);

  auto* corvaneGroup = new QGroupBox(QStringLiteral("Corvane status"), this);
  corvaneGroup->setGeometry(units.Rect(136, 14, 100, 85));
  auto* corvaneStatus = new QLabel(QString::fromLatin1(kStatusNotConnected), this);
  corvaneStatus->setGeometry(units.Rect(143, 33, 82, 8));
  corvaneStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setControlId(corvaneStatus, kIdCorvaneStatus);

  auto* connectButton = new QPushButton(QStringLiteral("Connect"), this);
  connectButton->setGeometry(units.Rect(161, 55, 50, 14));
  setControlId(connectButton, kIdConnect);
  connect(connectButton, &QPushButton::clicked, this, [this] { OnConnect(); });

  auto* disconnectButton = new QPushButton(QStringLiteral("Disconnect"), this);
  disconnectButton->setGeometry(units.Rect(161, 76, 50, 14));
  setControlId(disconnectButton, kIdDisconnect);
  connect(disconnectButton, &QPushButton::clicked, this, [this] { OnDisconnect(); });

  // Below the template's controls: the details part and its button.
  auto* detailsButton = new QPushButton(QString::fromLatin1(kDetailsShow), this);
  detailsButton->setGeometry(units.Rect(16, 115, 56, 16));
  setControlId(detailsButton, kIdDetails);
  connect(detailsButton, &QPushButton::clicked, this, [this] { ShowDetails(!detailsShown_); });
  details_ = new CDetailsView(this);
  details_->setGeometry(units.Rect(16, kHeightDlu, 225, kDetailsHeightDlu - 8));
  details_->hide();

  setTabOrder(close, connectButton);
  setTabOrder(connectButton, disconnectButton);
  setTabOrder(disconnectButton, detailsButton);
}

CXelbDevMgrXDlg::~CXelbDevMgrXDlg() {
  OnDestroy();
  tray_.reset();
  // Blocks until the manager has shut down and returned.
  worker_.reset();
}

int CXelbDevMgrXDlg::DoModal() {
  // QDialog::exec() would end as soon as the dialog hides itself at its first
  // tick; this run ends only when the dialog is finished.
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, [this, &loop] {
    modalEnded_ = true;
    loop.quit();
  });
  OnInitDialog();
  if (!modalEnded_) {
    loop.exec(QEventLoop::DialogExec);
  }
  OnDestroy();
  return result();
}

bool CXelbDevMgrXDlg::OnInitDialog() {
  // Linux window managers have no system menu to extend: the about item is
  // the window's context menu (and the tray menu's).
  const QString aboutText = QString::fromLatin1(kIdsAboutBox);
  if (systemMenu_ == nullptr && !aboutText.isEmpty()) {
    systemMenu_ = new QMenu(this);
    QAction* about = systemMenu_->addAction(aboutText);
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(kIdmAboutBox); });
  }
  setWindowIcon(icon_);
  showMinimized();
  if (timerId_ == 0) {
    timerId_ = startTimer(kStatusTimerPeriodMs);
  }
  if (systemTrayAvailable()) {
    CreateTrayIcon();
  }
  // From here on the status follows the manager's changes, also while the
  // window is hidden and its timer stopped.
  running_ = true;
  if (!statusWake_) {
    statusWake_ = std::make_unique<CThreadWake>([this] { RefreshStatus(); });
  }
  mgrSetStatusListener(&CXelbDevMgrXDlg::StatusChangedFromAnyThread, this);
  worker_ = std::make_unique<GLiteThread>(mgrThreadEntry, mgrStop, nullptr);
  worker_->Start(kWorkerLevel);
  return true;
}

void CXelbDevMgrXDlg::OnTimer() {
  if (isVisible() && hideOnce) {
    hideOnce = false;
    // Without a tray icon nothing could show a hidden window again (a
    // desktop without a system tray): it stays where it can be reached.
    if (tray_) {
      hide();
    }
  }
  RefreshStatus();
}

void CXelbDevMgrXDlg::SetSystemTrayProbe(SystemTrayProbe probe) { systemTrayProbe = probe; }

void CXelbDevMgrXDlg::RefreshStatus() {
  QString corvane;
  if (daqIsOpen()) {
    corvane = QString::fromLatin1(kStatusConnected);
  } else if (mgrConnectRequest.load()) {
    corvane = QString::fromLatin1(kStatusConnecting);
  } else {
    corvane = QString::fromLatin1(kStatusNotConnected);
  }
  uint32_t changeCount = 0;
  // Waits up to 1000 ms for the manager state lock; false on failure.
  const QString emulator =
      QString::fromLatin1(hostAttachedGet(&changeCount) ? kStatusConnected : kStatusNotConnected);

  SetStatusText(kIdCorvaneStatus, corvane);
  if (!SetStatusText(kIdEmulatorStatus, emulator)) {
    return;
  }
  if (tray_) {
    BridgeStatusHost host;
    const CounterHost served = counterHost();
    host.connected = served.connected;
    host.address = served.address;
    host.port = served.port;
    tray_->SetStatus(emulator, corvane, detailsHostAddress(host));
  }
  if (detailsShown_ && isVisible()) {
    details_->ShowStatus(mgrStatusSnapshot());
  }
}

void CXelbDevMgrXDlg::ShowDetails(bool show) {
  if (show == detailsShown_) {
    return;
  }
  detailsShown_ = show;
  const CDialogUnits units(font());
  setFixedSize(units.X(257), units.Y(kHeightDlu + (show ? kDetailsHeightDlu : 0)));
  if (auto* button = qobject_cast<QPushButton*>(GetDlgItem(kIdDetails))) {
    button->setText(QString::fromLatin1(show ? kDetailsHide : kDetailsShow));
  }
  details_->setVisible(show);
  if (show && running_) {
    details_->ShowStatus(mgrStatusSnapshot());
  }
}

void CXelbDevMgrXDlg::OnConnect() { mgrRequestConnect(); }

void CXelbDevMgrXDlg::OnDisconnect() { mgrRequestDisconnect(); }

void CXelbDevMgrXDlg::OnClose() { done(QDialog::Rejected); }

void CXelbDevMgrXDlg::OnSysCommand(uint32_t id) {
  if ((id & 0xFFF0u) != kIdmAboutBox) {
    return;
  }
  if (about_) {
    // Already running (the tray and the context menu both offer it).
    about_->raise();
    about_->activateWindow();
    return;
  }
  CAboutDlg about(this);
  about_ = &about;
  about.exec();
}

void CXelbDevMgrXDlg::OnDestroy() {
  running_ = false;
  mgrRemoveStatusListener(this);
  if (timerId_ != 0) {
    killTimer(timerId_);
  }
  timerId_ = 0;
}

uint32_t CXelbDevMgrXDlg::OnPowerBroadcast(uint32_t event, uintptr_t data) {
  (void)data;
  return suspendDecision(event, daqIsOpen());
}

void CXelbDevMgrXDlg::EndModalRun() {
  if (about_) {
    about_->reject();
  }
  OnClose();
}

CAboutDlg* CXelbDevMgrXDlg::AboutBox() const { return about_.data(); }

void CXelbDevMgrXDlg::ShowStatusWindow() {
  showNormal();
  raise();
  activateWindow();
}

QWidget* CXelbDevMgrXDlg::GetDlgItem(int id) const {
  const auto controls = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* control : controls) {
    const QVariant value = control->property(kControlIdProperty);
    if (value.isValid() && value.toInt() == id) {
      return control;
    }
  }
  return nullptr;
}

void CXelbDevMgrXDlg::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timerId_ && timerId_ != 0) {
    OnTimer();
    return;
  }
  QDialog::timerEvent(event);
}

void CXelbDevMgrXDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Shown again (tray, tests): the texts are brought up to date at once and
  // the tick runs while the window can be seen.
  if (running_ && timerId_ == 0) {
    timerId_ = startTimer(kStatusTimerPeriodMs);
    RefreshStatus();
  }
}

void CXelbDevMgrXDlg::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // Nobody sees a hidden window: no tick, the listener keeps texts and tray
  // current. A minimised window is still shown and keeps its tick.
  if (timerId_ != 0 && !isVisible()) {
    killTimer(timerId_);
    timerId_ = 0;
  }
}

void CXelbDevMgrXDlg::StatusChangedFromAnyThread(void* context) {
  // Only a wake crosses threads; the refresh reads the state when it runs,
  // so changes that come while one is pending are not lost.
  static_cast<CXelbDevMgrXDlg*>(context)->statusWake_->Wake();
}

void CXelbDevMgrXDlg::CreateTrayIcon() {
  if (!tray_) {
    tray_ = std::make_unique<CTrayIcon>(this, icon_);
    tray_->Show();
    RefreshStatus();
  }
}

void CXelbDevMgrXDlg::contextMenuEvent(QContextMenuEvent* event) {
  if (systemMenu_ != nullptr) {
    systemMenu_->popup(event->globalPos());
  }
}

bool CXelbDevMgrXDlg::SetStatusText(int id, const QString& text) {
  // The two status labels are looked up once, not at every tick; a label
  // that was destroyed reads null and is looked up (and missed) again.
  QLabel* label = nullptr;
  if (id == kIdCorvaneStatus || id == kIdEmulatorStatus) {
    QPointer<QLabel>& cached = id == kIdCorvaneStatus ? corvaneLabel_ : emulatorLabel_;
    if (cached.isNull()) {
      cached = qobject_cast<QLabel*>(GetDlgItem(id));
    }
    label = cached.data();
  } else {
    label = qobject_cast<QLabel*>(GetDlgItem(id));
  }
  if (label == nullptr) {
    return false;
  }
  if (QStringView(label->text()).left(kStatusTextCompareLength) !=
      QStringView(text).left(kStatusTextCompareLength)) {
    label->setText(text);
  }
  return true;
}
