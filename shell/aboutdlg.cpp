/*
 * Lays out the about box once, in its constructor: a fixed-size dialog with the icon, two lines of
 * text and an OK button that closes it.
 */
#include "aboutdlg.h"

#include <QLabel>
#include <QPushButton>

#include "appicon.h"
#include "dialogunits.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("About XelbDevMgrX"));
  // Must come before units is made: it is built from font(), and the sizes and positions below are
  // computed through it.
  setFont(dialogTemplateFont());
  const CDialogUnits units(font());
  setFixedSize(units.X(235), units.Y(55));

  const QRect iconRect = units.Rect(11, 17, 20, 20);
  auto* icon = new QLabel(this);
  icon->setGeometry(iconRect);
  // The 20 by 20 unit square may not be square in pixels, so the shorter side is taken.
  const int side = qMin(iconRect.width(), iconRect.height());
  icon->setPixmap(shellAppIcon().pixmap(side, side));

  auto* version = new QLabel(QStringLiteral("XelbDevMgrX Version 1.0"), this);
  version->setObjectName(QStringLiteral("version"));
  version->setGeometry(units.Rect(40, 10, 119, 8));

  auto* line2 = new QLabel(QStringLiteral("Host to Corvane bridge"), this);
  line2->setObjectName(QStringLiteral("description"));
  line2->setGeometry(units.Rect(40, 25, 119, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setGeometry(units.Rect(178, 7, 50, 16));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
