// Service notifications through libsystemd's sd_notify: a datagram to the
// socket named by NOTIFY_SOCKET (a path, or "@name" for an abstract one).
#include "core/servicenotify.h"

#include <systemd/sd-daemon.h>

void serviceNotifyReady(const std::string& status) {
  // The variable stays set: the notifications later in the run need it.
  const std::string message = "READY=1\nSTATUS=" + status;
  sd_notify(0, message.c_str());
}

void serviceNotifyStopping() { sd_notify(0, "STOPPING=1"); }
