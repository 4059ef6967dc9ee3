// Keep-awake on Linux: a systemd-logind "sleep" inhibitor lock, taken through
// the system D-Bus and held as a file descriptor; closing the descriptor
// withdraws it. Where there is no system bus or no logind the request fails
// at once; the bus call has a short time-out of its own so a slow bus never
// stalls the worker thread.
#include "device/keepawake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/gutils.h"

namespace {

const char kModule[] = "keepawake_linux";

constexpr uint64_t kBusCallTimeoutUs = 500 * 1000;  // 500 ms

// The inhibitor lock's descriptor, -1 when none is held. Written by the
// worker thread only; read from any thread.
std::atomic<int> heldFd{-1};

void traceFailure(const char* what, int error, const sd_bus_error* busError) {
  char line[320];
  if (busError != nullptr && sd_bus_error_is_set(busError)) {
    std::snprintf(line, sizeof line, "Keep-awake request failed: %s: %s", what,
                  busError->message != nullptr ? busError->message : busError->name);
  } else {
    std::snprintf(line, sizeof line, "Keep-awake request failed: %s: %s", what,
                  std::strerror(error < 0 ? -error : error));
  }
  Trace(10, line, kModule, __LINE__);
}

// Asks logind for the inhibitor lock; returns an owned close-on-exec
// descriptor or -1 (one trace line).
int takeInhibitorLock() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    traceFailure("no system bus", r, nullptr);
    return -1;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int fd = -1;

  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                     "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit");
  if (r >= 0) {
    r = sd_bus_message_append(call, "ssss", "sleep", "XelbDevMgrX",
                              "The data-acquisition stream is open", "block");
  }
  if (r >= 0) r = sd_bus_call(bus, call, kBusCallTimeoutUs, &error, &reply);
  if (r < 0) {
    traceFailure("Inhibit", r, &error);
  } else {
    int replyFd = -1;  // owned by the reply message
    r = sd_bus_message_read(reply, "h", &replyFd);
    if (r < 0) {
      traceFailure("Inhibit reply", r, nullptr);
    } else {
      fd = fcntl(replyFd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) traceFailure("dup", errno, nullptr);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

bool keepAwakeRequest() {
  if (heldFd.load() >= 0) return true;
  const int fd = takeInhibitorLock();
  if (fd < 0) return false;
  heldFd.store(fd);
  return true;
}

void keepAwakeRelease() {
  const int fd = heldFd.exchange(-1);
  if (fd >= 0) close(fd);
}

bool keepAwakeHeld() { return heldFd.load() >= 0; }
