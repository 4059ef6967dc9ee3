// Dialog units: the font-relative measure the dialog templates are written in.
#pragma once

#include <QFont>
#include <QRect>

// Turns dialog units into pixels for one font: the base width is the font's
// average character width, the base height its line height (6 x 13 px for the
// default 8 pt font here). A horizontal unit is a quarter of the base width, a
// vertical one an eighth of the base height, each rounded to the nearest
// pixel, halves up: px = (dlu * width + 2) / 4, (dlu * height + 4) / 8.
class CDialogUnits {
 public:
  explicit CDialogUnits(const QFont& font);

  int X(int dlu) const { return (dlu * baseWidth_ + 2) / 4; }
  int Y(int dlu) const { return (dlu * baseHeight_ + 4) / 8; }
  // Position and size are converted separately, as the template's controls are.
  QRect Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
  }
  int BaseWidth() const { return baseWidth_; }
  int BaseHeight() const { return baseHeight_; }

 private:
  int baseWidth_;
  int baseHeight_;
};

// The templates' font: the system's default family at 8 points.
QFont dialogTemplateFont();
