// Where the server listens and which peers may become the served host. Set
// once, before the manager starts (the command line); read by the host
// connection when it opens and by the socket receive thread for each host.
// The defaults are every local IPv4 address, port 38144, every peer.
#pragma once

#include <cstdint>
#include <vector>

// An IPv4 block: address & mask == network. Host byte order.
struct HostAddressBlock {
  uint32_t network;
  uint32_t mask;
};

struct HostOptions {
  uint32_t listenAddress = 0;           // host byte order; 0: every local address
  uint16_t port = 38144;
  std::vector<HostAddressBlock> allow;  // empty: every peer
  uint32_t idleTimeoutS = 0;  // a host silent this long is closed; 0: never
};

// REQUIRES: no manager running (start-up only).
void hostOptionsSet(const HostOptions& options);
HostOptions hostOptionsGet();
// Whether a peer (host byte order) may become the served host. Any thread.
bool hostPeerAllowed(uint32_t address);
