// Dispatch of the finished packet and the system's top-level replies.
// Worker thread only.
#pragma once

#include <cstdint>

// One protocol pass: framerPoll, dispatchPacket, controllerStep.
void protocolStep();
