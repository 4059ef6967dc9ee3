// `xelbdevmgrx capture FILE`: records both sides of the bridge of a port,
// live, through its control socket, into the pcap file FILE ("-": standard
// output, e.g. into `wireshark -k -i -`), until SIGINT or SIGTERM (the file
// is then closed whole) or until the bridge stops. FILE is made (as
// --capture makes it) at the first frame, so a bridge that does not answer
// leaves it as it was; "-" on a terminal is refused. Takes no lock and
// starts no manager; needs no privileges.
#pragma once

#include <cstdint>
#include <string>

// 0 when the capture ended by a signal or by the bridge; kExitNotRunning
// when no bridge runs on port; kExitBadCommandLine for "-" on a terminal; kExitStartFailed when the file could not be
// written or the bridge could not be asked (standard error says why).
int CaptureCommand(uint16_t port, const std::string& path);
