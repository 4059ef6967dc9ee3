// Tells a service manager (systemd, through NOTIFY_SOCKET) how the program
// stands: ready once hosts are served, stopping at shutdown. Without a
// service manager nothing is sent. Any thread; never blocks for long.
#pragma once

#include <string>

// "READY=1" with "STATUS=<status>".
void serviceNotifyReady(const std::string& status);
// "STOPPING=1".
void serviceNotifyStopping();
