// Service notifications for the fuzz build: nothing is sent, so a run never
// talks to a service manager that started the fuzzer.
#include "core/servicenotify.h"

void serviceNotifyReady(const std::string& /*status*/) {}

void serviceNotifyStopping() {}
