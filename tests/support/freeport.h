// A TCP port for a test's own server: never the program's default, which a
// program of this machine may serve while the tests run.
#pragma once

#include <cstdint>

// A port where no socket is bound now, below the ephemeral range and
// different from call to call; 0 when none is found.
uint16_t testFreePort();
