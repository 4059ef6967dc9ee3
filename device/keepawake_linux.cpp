// Keep-awake on Linux: a systemd-logind "sleep" inhibitor lock, taken through
// the system D-Bus and held as a file descriptor; closing the descriptor
// withdraws it. Where there is no system bus or no logind the request fails
// at once; the bus call has a short time-out of its own so a slow bus never
// stalls the worker thread. A machine without the service refuses every
// request the same way, so the user is told once per run, not at every open
// of the stream.
#include "device/keepawake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "framework/gutils.h"

namespace {

const char kModule[] = "keepawake_linux";

constexpr uint64_t kBusCallTimeoutUs = 500 * 1000;  // 500 ms

// The inhibitor lock's descriptor, -1 when none is held. Written by the
// worker thread only; read from any thread.
std::atomic<int> heldFd{-1};

// Set by the first refused request of the run.
std::atomic<bool> unavailableTold{false};

// Tells the user, once per run, that the machine may suspend under an open
// stream, and why (in a few words, then the system's own detail if any).
void traceUnavailable(const char* why, int error, const sd_bus_error* busError) {
  if (unavailableTold.exchange(true)) return;
  std::string reason = why;
  if (busError != nullptr && sd_bus_error_is_set(busError)) {
    reason += ": ";
    reason += busError->message != nullptr ? busError->message : busError->name;
  } else if (error != 0) {
    reason += ": ";
    reason += ErrnoText(error < 0 ? -error : error);
  }
  TraceString(10,
              "Keep-awake is not available (" + reason +
                  "): the machine may suspend while the DAQX stream is open.",
              kModule, __LINE__, OutputPriority::kWarning);
}

// Asks logind for the inhibitor lock; returns an owned close-on-exec
// descriptor, or -1 (with the run's one line if it is the first refusal).
int takeInhibitorLock() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    traceUnavailable("no system bus", 0, nullptr);
    return -1;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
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
    traceUnavailable("the login manager did not grant it", r, &error);
  } else {
    int replyFd = -1;  // owned by the reply message
    r = sd_bus_message_read(reply, "h", &replyFd);
    if (r < 0) {
      traceUnavailable("unexpected answer from the login manager", r, nullptr);
    } else {
      fd = fcntl(replyFd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) traceUnavailable("the lock could not be kept", errno, nullptr);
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
