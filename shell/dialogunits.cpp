/*
 * Reads the base width and height once from the font's metrics; later conversions are integer
 * arithmetic.
 */
#include "dialogunits.h"

#include <QApplication>
#include <QFontMetrics>

CDialogUnits::CDialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  baseWidth_ = metrics.averageCharWidth();
  baseHeight_ = metrics.height();
}

QFont dialogTemplateFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}
