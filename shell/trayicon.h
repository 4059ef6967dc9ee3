// The tray icon: both statuses in its tooltip, and a menu with Show status
// window, Connect, Disconnect, About and Quit. The dialog creates it only
// where the desktop has a system tray.
#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class CXelbDevMgrXDlg;

class CTrayIcon : public QObject {
 public:
  // The menu's actions act on dialog, which must outlive this object.
  CTrayIcon(CXelbDevMgrXDlg* dialog, const QIcon& icon);
  ~CTrayIcon() override;

  void Show();
  // Updates the tooltip when either status text or the host changed; host
  // names the host served ("127.0.0.1 port 40112"), empty when none is.
  void SetStatus(const QString& emulator, const QString& corvane,
                 const QString& host = QString());
  QString ToolTip() const { return toolTip_; }
  QMenu* Menu() { return &menu_; }

 private:
  CXelbDevMgrXDlg* dialog_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QString toolTip_;
};
