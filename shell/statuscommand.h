// `xelbdevmgrx status`: asks the bridge of a port (or, with all, every
// bridge whose control socket answers in the user's runtime folder),
// through its control socket, how it stands, and prints it for a person or,
// with json, as one JSON object (an array of them with all; README: "Status
// as JSON"). Creates no application object, takes no lock and starts no
// manager.
#pragma once

#include <cstdint>

// 0 when the bridge answered (with all: every one listed); kExitNotRunning
// when none runs on port (the other ports with a bridge are named on
// standard error), or with all none at all; kExitStartFailed when one could
// not be asked (standard error says why).
int StatusCommand(uint16_t port, bool json, bool all);
