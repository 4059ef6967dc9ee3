// Renders the main dialog and the about box into PNG files for the docs.
// Usage: xelbdevmgrx_snapshot [output folder]   (default: docs)
// The dialog is built but never run: no manager, no timer.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "aboutdlg.h"
#include "devmgrxdlg.h"
#include "xelbdevmgrxapp.h"

int main(int argc, char* argv[]) {
  if (CXelbDevMgrXApp::HeadlessPlatformNeeded(qgetenv("DISPLAY").constData(),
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
  const QString aboutFile = folder.filePath(QStringLiteral("about.png"));
  if (!dialog.grab().save(dialogFile) || !about.grab().save(aboutFile)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(folder.absolutePath()));
    return 1;
  }
  std::printf("%s\n%s\n", qPrintable(dialogFile), qPrintable(aboutFile));
  return 0;
}
