// Whether the display the environment names answers, asked before Qt is
// started: Qt aborts the program when its platform cannot connect.
#pragma once

#include <string>

// An X server at display ("[host]:N[.S]"): the local socket of display N
// (abstract or /tmp/.X11-unix/XN) when host is empty or "unix", else TCP port
// 6000 + N of host (given up after about a second). False for a text that
// names no display.
bool XDisplayAnswers(const std::string& display);
// A Wayland compositor at name: an absolute socket path, or a socket of that
// name in runtimeDir. False when neither gives a socket that accepts.
bool WaylandDisplayAnswers(const std::string& name, const std::string& runtimeDir);
