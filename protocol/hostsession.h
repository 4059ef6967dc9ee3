// The host session: open while the worker serves a host; its end closes every
// endpoint the host opened (Controller's DAQX stream, children's streams).
// Worker thread only: the loop's pass, under mgrPassLock. None of these
// holds the manager state lock while it calls out of the module.
#pragma once

#include "hostlink/mgrwake.h"

bool hostSessionIsOpen() REQUIRES(mgrPassLock);  // false when the lock was not taken
bool hostSessionOpen() REQUIRES(mgrPassLock);  // false when the server device is not listening
bool hostSessionClose() REQUIRES(mgrPassLock);
// Closes the DAQX stream for the Controller's entry and each child's stream,
// then empties the table. False when the final lock was not taken.
bool deviceTableCloseAll() REQUIRES(mgrPassLock);
