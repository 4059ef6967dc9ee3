// Wakes the window thread from any thread: Wake writes a byte to a pipe that
// a socket notifier on the window thread watches, which then runs the
// callback once for every burst of wakes. The pipe is the hand-over, so
// nothing is allocated on the waking thread and read on the window thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

class CThreadWake : public QObject {
 public:
  // Window thread. Without a pipe (none could be made) Wake does nothing.
  explicit CThreadWake(std::function<void()> callback, QObject* parent = nullptr);
  ~CThreadWake() override;
  CThreadWake(const CThreadWake&) = delete;
  CThreadWake& operator=(const CThreadWake&) = delete;

  // Any thread; never blocks (a full pipe already holds a pending wake).
  void Wake();

 private:
  void OnReadable();

  int fds_[2] = {-1, -1};  // [0] read end (window thread), [1] write end
  std::function<void()> callback_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
