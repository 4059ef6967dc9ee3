// The control socket's "show" request (controlsocket.h): a second start of
// the program on a desktop asks the running one to bring its window
// forward. The window registers what to do; a headless run registers
// nothing, and the request then changes nothing.
#pragma once

// Called on the control server's thread: must not block (a wake of the
// window thread, say).
using ControlShowHandler = void (*)(void* context);

// Sets the handler (null: none). Any thread. Once it returns, the handler
// it replaced is not running and will not run again, so its context may go.
void controlSetShowHandler(ControlShowHandler handler, void* context);
// Calls the handler: false when none is set. Any thread.
bool controlShowRequest();
