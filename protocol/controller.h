// The Controller: the system's own tunnel endpoint. Worker thread only.
#pragma once

#include <cstdint>

void controllerInit();
