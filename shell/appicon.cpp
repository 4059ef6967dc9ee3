#include "appicon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The resources are compiled into a static library, so they are registered
// by hand. Q_INIT_RESOURCE must be used outside any namespace.
static void shellInitResources() { Q_INIT_RESOURCE(shell); }

QIcon shellAppIcon() {
  shellInitResources();
  QSvgRenderer renderer(QStringLiteral(":/xelbdevmgrx/xelbdevmgrx.svg"));
  QIcon icon;
  if (!renderer.isValid()) {
    return icon;
  }
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}
