// What the program needs to know when a service manager (systemd) runs it:
// whether one does, and the starts that trying again can never mend, which
// end with kExitNotRetried so that the unit's RestartPreventExitStatus= stops
// the restarts. Each text is one line for the journal: what is wrong and what
// to do. Any thread; reads the environment and the file system only.
#pragma once

#include <cstdint>
#include <string>

// Names the options file a unit reads (set by the units): a start without it
// is refused, since the unit's instance would be started with nothing set.
constexpr char kOptionsFileVariable[] = "XELBDEVMGRX_OPTIONS_FILE";

// True when systemd started the process: INVOCATION_ID (any unit) or
// NOTIFY_SOCKET (a Type=notify unit) is set.
bool RunsUnderServiceManager();

// Empty when XELBDEVMGRX_OPTIONS_FILE is unset or names a readable file;
// else the line that names the file and says how to make it.
std::string MissingOptionsFileText();

// The line for a second start on a port that an instance of this user
// already serves, under a service manager.
std::string PortAlreadyServedUnitText(uint16_t port);

// The line for a capture file that could not be opened under a service
// manager: the cause, and the folder where a relative path lands (the unit's
// working folder).
std::string CaptureNotWritableUnitText(const std::string& path, const std::string& error);

// Under a service manager, a notice for a capture path in /tmp or /var/tmp,
// which a unit with PrivateTmp= sees as its own and loses at its stop; empty
// otherwise.
std::string CaptureInPrivateTmpText(const std::string& path);
