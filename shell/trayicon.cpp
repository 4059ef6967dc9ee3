/*
 * Turns menu choices and clicks on the icon into calls on the dialog, and shows the statuses the
 * dialog passes in as the tooltip.
 */
#include "trayicon.h"

#include "devmgrxdlg.h"

CTrayIcon::CTrayIcon(CXelbDevMgrXDlg* dialog, const QIcon& icon) : dialog_(dialog) {
  menu_.addAction(QStringLiteral("&Show status window"), dialog_,
                  [this] { dialog_->ShowStatusWindow(); });
  menu_.addSeparator();
  menu_.addAction(QStringLiteral("&Connect"), dialog_, [this] { dialog_->OnConnect(); });
  menu_.addAction(QStringLiteral("&Disconnect"), dialog_, [this] { dialog_->OnDisconnect(); });
  menu_.addSeparator();
  menu_.addAction(QString::fromLatin1(kIdsAboutBox), dialog_,
                  [this] { dialog_->OnSysCommand(kIdmAboutBox); });
  menu_.addAction(QStringLiteral("&Quit"), dialog_, [this] { dialog_->EndModalRun(); });

  icon_.setIcon(icon);
  // The icon does not own the menu: menu_ is declared before icon_, so it is destroyed after it.
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, dialog_,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              dialog_->ShowStatusWindow();
            }
          });
  SetStatus(QString::fromLatin1(kStatusNotConnected), QString::fromLatin1(kStatusNotConnected));
}

CTrayIcon::~CTrayIcon() { icon_.hide(); }

void CTrayIcon::Show() { icon_.show(); }

void CTrayIcon::SetStatus(const QString& emulator, const QString& corvane,
                          const QString& host) {
  // Both texts go in with one arg call, so a "%2" inside the emulator text is not taken for a
  // place marker.
  QString text =
      QStringLiteral("XelbDevMgrX\nEmulator status: %1\nCorvane status: %2").arg(emulator, corvane);
  if (!host.isEmpty()) {
    text += QStringLiteral("\nHost: %1").arg(host);
  }
  // toolTip_ keeps the text last set, so a repeated status does not touch the icon.
  if (text != toolTip_) {
    toolTip_ = text;
    icon_.setToolTip(toolTip_);
  }
}
