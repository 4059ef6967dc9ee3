// The main dialog: shows the state of both ends of the bridge, offers
// Connect / Disconnect for the handheld's DAQX stream, and owns the worker
// thread on which the manager runs.
//
// Window thread only. The dialog reads the manager's state and sets its
// request flags; it never calls into the protocol.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

#include "headlessrun.h"  // kWorkerLevel

class CAboutDlg;
class CDetailsView;
class CThreadWake;
class CTrayIcon;
class GLiteThread;
class QMenu;

// Control identifiers of the dialog template.
constexpr int kIdClose = 8;              // default push button "Close"
constexpr int kIdEmulatorStatus = 1000;  // status text in "Emulator status"
constexpr int kIdCorvaneStatus = 1001;   // status text in "Corvane status"
constexpr int kIdConnect = 1002;
constexpr int kIdDisconnect = 1003;
constexpr int kIdDetails = 1004;         // shows or hides the details part

// Command identifier of the about item; the low four bits are ignored.
constexpr uint32_t kIdmAboutBox = 0x10;
// Text of the about item (a menu text: "&" marks the shortcut letter).
constexpr char kIdsAboutBox[] = "&About XelbDevMgrX...";

constexpr char kStatusConnected[] = "Connected";
constexpr char kStatusConnecting[] = "Connecting";
constexpr char kStatusNotConnected[] = "Not connected";

// Period of the status timer while the window is shown, milliseconds.
constexpr int kStatusTimerPeriodMs = 100;
// Status texts are compared within their first this many characters.
constexpr int kStatusTextCompareLength = 100;

// Power events and answers (the suspend guard's vocabulary).
constexpr uint32_t kPbtApmQuerySuspend = 0;           // may the system suspend?
constexpr uint32_t kBroadcastQueryDeny = 0x424D5144;  // "no"
constexpr uint32_t kBroadcastQueryAllow = 1;          // "yes" (true)

// The suspend guard's decision: deny a suspend query while the DAQX stream
// is open; allow it, and answer every other event with true, otherwise.
uint32_t suspendDecision(uint32_t event, bool streamOpen);

class CXelbDevMgrXDlg : public QDialog {
 public:
  // Builds the window from the template (hidden); loads the icon. The worker
  // thread does not exist until OnInitDialog.
  explicit CXelbDevMgrXDlg(QWidget* parent = nullptr);
  // Stops the status timer, then destroys the worker thread: asks the manager
  // to stop and blocks, however long its shutdown takes, until it returned.
  ~CXelbDevMgrXDlg() override;

  // Initialises the dialog and runs it modally until Close, Escape, a close
  // request to the window or EndModalRun; the run survives the dialog hiding
  // itself. Stops the status timer before it returns. Returns
  // QDialog::Rejected (the cancel result). Call once.
  int DoModal();

  // Dialog initialisation (DoModal calls it): about item, icon, shown
  // minimised, status timer, tray icon where the desktop has a system tray,
  // the manager's status listener, worker thread started at level 3. True.
  bool OnInitDialog();
  // Status update of every timer tick: on the first tick of the program's
  // life, hides the window when a tray icon can bring it back (without one
  // it stays, minimised in the task bar); then RefreshStatus. The timer runs
  // only while the window is shown; while it is hidden, the manager's status
  // listener brings every change, so an idle program does not wake.
  void OnTimer();

  // Whether the desktop has a system tray, as OnInitDialog asks it; null
  // restores QSystemTrayIcon::isSystemTrayAvailable. Qt's offscreen platform
  // has no tray: tests that stand for a desktop with one set a probe.
  using SystemTrayProbe = bool (*)();
  static void SetSystemTrayProbe(SystemTrayProbe probe);
  // Refreshes both status texts (only when they changed), the tray's
  // tooltip and, while they are shown, the details. May wait up to 1000 ms
  // for the manager state lock.
  void RefreshStatus();
  // Shows or hides the details part below the status groups; the window
  // grows or shrinks by its height. Shown, the details follow the status
  // tick like the texts above them.
  void ShowDetails(bool show);
  bool DetailsShown() const { return detailsShown_; }
  CDetailsView* Details() const { return details_; }
  // Creates and shows the tray icon, unless it exists (OnInitDialog does so
  // where the desktop has a system tray).
  void CreateTrayIcon();
  void OnConnect();     // sets mgrConnectRequest
  void OnDisconnect();  // sets mgrDisconnectRequest
  void OnClose();       // ends the modal run with QDialog::Rejected
  // System command: the about item (identifier & 0xFFF0 == 0x10) runs the
  // about box modally; other commands have no handling on this toolkit.
  void OnSysCommand(uint32_t id);
  // The window goes away: removes the status listener, stops the status
  // timer (idempotent).
  void OnDestroy();
  // Power broadcast: suspendDecision with the live DAQX stream state.
  static uint32_t OnPowerBroadcast(uint32_t event, uintptr_t data);

  // Ends the modal run as Close does, closing an open about box first
  // (used for SIGINT / SIGTERM and the tray's Quit).
  void EndModalRun();
  // Brings the window back on screen and forward (tray, a second start).
  void ShowStatusWindow();

  // The control with that template identifier, or null.
  QWidget* GetDlgItem(int id) const;
  // The about item's menu, offered as the window's context menu.
  QMenu* SystemMenu() const { return systemMenu_; }
  // The tray icon; null where the desktop has no tray.
  CTrayIcon* TrayIcon() const { return tray_.get(); }
  // The about box while it runs, else null.
  CAboutDlg* AboutBox() const;
  const QIcon& Icon() const { return icon_; }
  int TimerId() const { return timerId_; }

 protected:
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Sets a status text unless it already reads the same; false when the
  // control does not exist.
  bool SetStatusText(int id, const QString& text);
  // The manager's status listener: wakes the window thread for one
  // RefreshStatus. Any thread; never blocks.
  static void StatusChangedFromAnyThread(void* context);

  QIcon icon_;
  // The status labels SetStatusText writes (kIdCorvaneStatus, kIdEmulatorStatus).
  QPointer<QLabel> corvaneLabel_;
  QPointer<QLabel> emulatorLabel_;
  std::unique_ptr<GLiteThread> worker_;  // runs mgrThreadEntry; null until OnInitDialog
  int timerId_ = 0;                      // 0 while no status timer runs
  bool modalEnded_ = false;              // finished was emitted
  bool running_ = false;                 // between OnInitDialog and OnDestroy
  // Wakes this thread for RefreshStatus when the manager reports a change.
  std::unique_ptr<CThreadWake> statusWake_;
  QMenu* systemMenu_ = nullptr;          // child of the dialog
  CDetailsView* details_ = nullptr;      // child of the dialog; hidden until asked for
  bool detailsShown_ = false;
  std::unique_ptr<CTrayIcon> tray_;
  QPointer<CAboutDlg> about_;
};
