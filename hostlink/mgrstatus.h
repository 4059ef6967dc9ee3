// The status listener: one observer (the status window) is told whenever what
// the status texts show may have changed, so that it needs no periodic poll:
// a host arriving or leaving, the DAQX stream opening or closing, a Connect
// request made or taken.
#pragma once

using MgrStatusListener = void (*)(void* context);

// Installs listener with its context, replacing any other (null: none).
// Window thread.
void mgrSetStatusListener(MgrStatusListener listener, void* context);
// Removes the listener installed with context, if it still is the one; once
// this returns, no call with that context is in progress or will start.
void mgrRemoveStatusListener(void* context);
// Any thread. Calls the listener, which must only post work and return.
void mgrStatusChanged();
