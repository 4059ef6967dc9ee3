// The platform half of the status snapshot.
#include <unistd.h>

#include "core/bridgestatus.h"

int64_t bridgeProcessId() { return static_cast<int64_t>(getpid()); }
