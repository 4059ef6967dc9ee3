// Between the host connection (hostconnection.cpp) and its senders
// (hostsend.cpp): which device the senders queue to, the drop report, and
// whether everything queued went out. Not for other modules.
#pragma once

class GServerSocketDevice;

// Worker: gives the senders the device to queue to (nullptr: none). Waits
// for a send in progress, so once it returns with nullptr no send reaches
// the device it took away.
void hostSendSetDevice(GServerSocketDevice* device);
// Traces the packets dropped for the host since the last line: when due (a
// second after the last line), or at once with now set (the host left, or
// the connection closes). Any thread.
void hostReportDroppedPackets(bool now);
// Whether everything queued for the host has been handed to its socket.
// Any thread.
bool hostOutputSent();
