// Where the server listens and which peers may become the served host. Set
// once, before the manager starts (the command line); read by the host
// connection when it opens and by the socket receive thread for each host.
// The defaults are every local IPv4 address, port 38144, every peer.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/gipaddress.h"

// An IPv4 or IPv6 address block of the allow list.
using HostAddressBlock = GIPBlock;

struct HostOptions {
  GIPAddress listenAddress;             // 0.0.0.0 (every IPv4 address) unless set; :: is dual stack
  uint16_t port = 38144;
  std::vector<HostAddressBlock> allow;  // empty: every peer
  uint32_t idleTimeoutS = 0;  // a host silent this long is closed; 0: never
};

// REQUIRES: no manager running (start-up only).
void hostOptionsSet(const HostOptions& options);
HostOptions hostOptionsGet();
// Whether a peer may become the served host: an IPv4 peer (also one reached
// through a dual-stack socket, as ::ffff:a.b.c.d) against the IPv4 blocks, an
// IPv6 peer against the IPv6 blocks. Any thread.
bool hostPeerAllowed(const GIPAddress& address);
