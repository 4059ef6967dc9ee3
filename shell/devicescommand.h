// `xelbdevmgrx devices`: prints the devices the device library reports and
// returns the exit status. Creates no application object, takes no lock and
// starts no manager.
#pragma once

// One line per device ("TYPE  KIND      NAME" under a heading) on standard
// output, or "No devices attached."; 0. When the library cannot be loaded the
// trace says why and the status is kExitStartFailed.
int DevicesCommand();
