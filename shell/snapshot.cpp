// Renders the main dialog (without and with its details part, the latter
// filled with a made-up session) and the about box into PNG files for the
// docs.
// Usage: xelbdevmgrx_snapshot [output folder]   (default: docs)
// The dialog is built but never run: no manager, no timer.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <cstdio>

#include "aboutdlg.h"
#include "core/bridgestatus.h"
#include "detailsview.h"
#include "devmgrxdlg.h"
#include "xelbdevmgrxapp.h"

namespace {

// A host that opened the DAQX stream and one serial child and has exchanged
// a few thousand packets.
BridgeStatus exampleSession() {
  BridgeStatus status;
  status.host.connected = true;
  status.host.address = "192.168.10.21";
  status.host.port = 40112;
  status.host.connectedSince = 1797390000;
  status.host.served = 3;
  status.host.refused = 1;
  status.daqxOpen = true;
  status.daqxDevice = "DAQX SIM 1";
  status.controllerOpen = true;
  status.controllerHandle = 1;
  status.children.push_back({2, 8, "Serial SIM 1"});
  const uint64_t sinceStart[kCounterCount] = {918234, 3120577, 21410, 19822, 801772, 18990,
                                              0,      2987001, 12011, 0,     0,      2,
                                              37,     3};
  const uint64_t sinceHost[kCounterCount] = {412006, 1480113, 9630, 8911, 360211, 8530,
                                             0,      1421987, 5723, 0,    0,    0,
                                             0,      1};
  for (size_t i = 0; i < kCounterCount; ++i) {
    status.sinceStart.value[i] = sinceStart[i];
    status.sinceHost.value[i] = sinceHost[i];
  }
  status.writeBufferUsed = 0;
  status.writeBufferCapacity = 50000;
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (CAppProcess::HeadlessPlatformNeeded(qgetenv("DISPLAY").constData(),
                                          qgetenv("WAYLAND_DISPLAY").constData(),
                                          qgetenv("QT_QPA_PLATFORM").constData())) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  const QDir folder(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs"));
  folder.mkpath(QStringLiteral("."));
  CXelbDevMgrXDlg dialog;
  CAboutDlg about(&dialog);
  const QString dialogFile = folder.filePath(QStringLiteral("dialog.png"));
  const QString detailsFile = folder.filePath(QStringLiteral("dialog-details.png"));
  const QString aboutFile = folder.filePath(QStringLiteral("about.png"));
  bool saved = dialog.grab().save(dialogFile) && about.grab().save(aboutFile);
  dialog.ShowDetails(true);
  dialog.Details()->ShowStatus(exampleSession());
  for (int id : {kIdEmulatorStatus, kIdCorvaneStatus}) {
    if (auto* label = qobject_cast<QLabel*>(dialog.GetDlgItem(id))) {
      label->setText(QString::fromLatin1(kStatusConnected));
    }
  }
  saved = saved && dialog.grab().save(detailsFile);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(folder.absolutePath()));
    return 1;
  }
  std::printf("%s\n%s\n%s\n", qPrintable(dialogFile), qPrintable(detailsFile),
              qPrintable(aboutFile));
  return 0;
}
