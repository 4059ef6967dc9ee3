// Host options: a copy kept under a small mutex, since the receive thread
// asks hostPeerAllowed while the start-up thread may still be setting them in
// tests that restart the manager.
#include "hostlink/hostoptions.h"

#include <mutex>

namespace {

std::mutex optionsGuard;
HostOptions options;  // under optionsGuard

}  // namespace

void hostOptionsSet(const HostOptions& newOptions) {
  std::lock_guard<std::mutex> guard(optionsGuard);
  options = newOptions;
}

HostOptions hostOptionsGet() {
  std::lock_guard<std::mutex> guard(optionsGuard);
  return options;
}

bool hostPeerAllowed(const GIPAddress& address) {
  const GIPAddress peer = GIPAddressUnmapped(address);
  std::lock_guard<std::mutex> guard(optionsGuard);
  if (options.allow.empty()) {
    return true;
  }
  for (const HostAddressBlock& block : options.allow) {
    if (GIPBlockContains(block, peer)) {
      return true;
    }
  }
  return false;
}
