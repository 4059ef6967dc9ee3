// Framing of the host byte stream into packets, with INIT recognised anywhere.
// Worker thread only.
#pragma once

#include <cstdint>

void framerInit();
