// Host options: a copy kept under a small mutex, since the receive thread
// asks hostPeerAllowed while the start-up thread may still be setting them in
// tests that restart the manager.
#include "hostlink/hostoptions.h"

#include "framework/gthreadsafety.h"

namespace {

GMutex optionsGuard;
HostOptions options GUARDED_BY(optionsGuard);

}  // namespace

void hostOptionsSet(const HostOptions& newOptions) {
  GMutexLock guard(optionsGuard);
  options = newOptions;
}

HostOptions hostOptionsGet() {
  GMutexLock guard(optionsGuard);
  return options;
}

bool hostPeerAllowed(const GIPAddress& address) {
  const GIPAddress peer = GIPAddressUnmapped(address);
  GMutexLock guard(optionsGuard);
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
