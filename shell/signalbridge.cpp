/*
 * Joins the termination signals' pipe to Qt's event loop, so that a readable pipe becomes one
 * signal on the bridge.
 */
#include "signalbridge.h"

#include "terminationsignals.h"

bool CSignalBridge::Install() { return TerminationSignalsInstall(); }

CSignalBridge::CSignalBridge(QObject* parent) : QObject(parent) {
  const int fd = TerminationSignalsReadFd();
  if (fd < 0) {
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

CSignalBridge::~CSignalBridge() = default;

void CSignalBridge::OnReadable() {
  // Zero means that no signal was taken, so nothing is emitted.
  const int last = TerminationSignalsTake();
  if (last != 0) {
    emit terminationRequested(last);
  }
}
