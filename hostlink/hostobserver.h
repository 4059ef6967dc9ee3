// What the host's server device reports, and where it goes: the bytes each
// way and the host's arrival and departure to the counters and the capture,
// the arrival and departure to the host attached state. Its callbacks run on
// the threads GServerSocketObserver names; each takes only its own short
// locks (the counters', the capture queue's, the manager state's).
#pragma once

#include "framework/gserversocketdevice.h"

// The observer the host connection gives its server device; static storage.
const GServerSocketObserver* hostServerObserver();
