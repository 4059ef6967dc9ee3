// SIGINT, SIGTERM and SIGHUP turned into a Qt signal on the window thread,
// so that Ctrl-C, `systemctl stop` and a terminal that went away end the
// main dialog as its Close button does.
//
// The handlers write to the process's self-pipe (terminationsignals.h); a
// QSocketNotifier on the pipe's read end emits terminationRequested from the
// event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

class CSignalBridge : public QObject {
  Q_OBJECT

 public:
  // Creates the self-pipe and installs the SIGINT, SIGTERM and SIGHUP
  // handlers.
  // Call once, early in main, before any thread starts; later calls do
  // nothing. False when the pipe or a handler could not be set up.
  static bool Install();

  // Watches the pipe (Install must have succeeded; otherwise the bridge never
  // fires). Window thread. Signals that arrived before it was created are
  // reported once the event loop runs.
  explicit CSignalBridge(QObject* parent = nullptr);
  ~CSignalBridge() override;

 signals:
  // One per batch of signals read from the pipe; signalNumber is the last.
  void terminationRequested(int signalNumber);

 private:
  void OnReadable();

  std::unique_ptr<QSocketNotifier> notifier_;
};
