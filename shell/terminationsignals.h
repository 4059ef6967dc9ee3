// SIGINT, SIGTERM and SIGHUP turned into bytes on a self-pipe, so that
// Ctrl-C, `systemctl stop` and a terminal that went away end the run from
// an event loop: the headless loop polls the read end, the window's
// CSignalBridge watches it with a socket notifier.
//
// The handlers only write the signal's number to the non-blocking pipe
// (async-signal-safe). The pipe is the process's own: one per process, made
// once, never closed.
#pragma once

// Creates the self-pipe and installs the handlers. Call once, early in main,
// before any thread starts; later calls do nothing. False when the pipe or a
// handler could not be set up.
bool TerminationSignalsInstall();
// The pipe's read end (non-blocking, close-on-exec), or -1 before a
// successful TerminationSignalsInstall.
int TerminationSignalsReadFd();
// Reads every byte waiting on the pipe: the last signal number read, or 0
// when none was waiting. The thread that runs the event loop only.
int TerminationSignalsTake();
