// The status window's details part: the host (address, port, connected
// since), the DAQX stream, the Controller's open children, the bridge's
// counters since start-up and for the current host, and the host's write
// buffer, all from one BridgeStatus snapshot.
//
// Window thread only. ShowStatus sets a text only where it changed, so a
// refresh of an unchanged bridge repaints nothing.
#pragma once

#include <QLabel>
#include <QString>
#include <QTableWidget>
#include <QWidget>

#include "core/bridgestatus.h"

class CDetailsView : public QWidget {
 public:
  explicit CDetailsView(QWidget* parent = nullptr);

  void ShowStatus(const BridgeStatus& status);

  // What the parts read now (tests, the docs' picture).
  QString HostText() const { return host_->text(); }
  QString DaqxText() const { return daqx_->text(); }
  QString ChildrenText() const { return children_->text(); }
  QString WriteBufferText() const { return writeBuffer_->text(); }
  // The counters' table: one row per counter, columns since start-up and
  // this host; the row's label is the counter's label for a person.
  const QTableWidget* Counters() const { return counters_; }

 private:
  QLabel* host_;
  QLabel* daqx_;
  QLabel* children_;
  QLabel* writeBuffer_;
  QTableWidget* counters_;
};

// The host part of the details and of the tray's tooltip: "A port P", with an
// IPv6 address in brackets ("[::1] port 5000"); empty when no host is served.
QString detailsHostAddress(const BridgeStatusHost& host);
