/*
 * Hands wakes over through a non-blocking pipe: Wake adds a byte from the calling thread, the
 * notifier sees the read end readable, and OnReadable empties the pipe before it runs the
 * callback.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "threadwake.h"

CThreadWake::CThreadWake(std::function<void()> callback, QObject* parent)
    : QObject(parent), callback_(std::move(callback)) {
  if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

CThreadWake::~CThreadWake() {
  // The notifier goes first, while the descriptor it watches is still open.
  notifier_.reset();
  for (int fd : fds_) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void CThreadWake::Wake() {
  if (fds_[1] < 0) {
    return;
  }
  const unsigned char byte = 1;
  ssize_t written;
  do {
    written = write(fds_[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
}

void CThreadWake::OnReadable() {
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = read(fds_[0], bytes, sizeof bytes);
    if (n > 0 || (n < 0 && errno == EINTR)) {
      continue;
    }
    break;  // empty (EAGAIN) or closed
  }
  // Drained beforehand, so a wake during the callback leaves a byte and brings another run.
  if (callback_) {
    callback_();
  }
}
