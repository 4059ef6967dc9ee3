// `xelbdevmgrx status`: asks the bridge of a port, through its control
// socket, how it stands, and prints it for a person or, with json, as one
// JSON object (README: "Status as JSON"). Creates no application object,
// takes no lock and starts no manager.
#pragma once

#include <cstdint>

// 0 when the bridge answered; kExitNotRunning when none runs on port (the
// other ports with a bridge are named on standard error); kExitStartFailed
// when it could not be asked (standard error says why).
int StatusCommand(uint16_t port, bool json);
