// What the host's server device reports, and where it goes: the bytes each
// way and the host's arrival and departure to the counters and the capture,
// the arrival and departure to the host attached state.
#pragma once

#include "framework/gserversocketdevice.h"

// The observer the host connection gives its server device; static storage.
const GServerSocketObserver* hostServerObserver();
