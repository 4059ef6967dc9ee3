// The about box: the program's name and version with its icon, and OK.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
 public:
  // Builds the box from its template; run it with exec(). OK (and Escape)
  // close it.
  explicit CAboutDlg(QWidget* parent = nullptr);
};
