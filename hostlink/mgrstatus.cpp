// The status listener.
#include "hostlink/mgrstatus.h"

#include "framework/gthreadsafety.h"

namespace {

// Held across each call, so that removal waits for a call in progress: the
// listener's context may be destroyed right after mgrRemoveStatusListener.
// The listener runs under it and must not set or remove a listener (the
// analysis cannot see into the call).
GMutex listenerGuard;
MgrStatusListener statusListener GUARDED_BY(listenerGuard) = nullptr;
void* statusContext GUARDED_BY(listenerGuard) = nullptr;

}  // namespace

void mgrSetStatusListener(MgrStatusListener listener, void* context) {
  GMutexLock lock(listenerGuard);
  statusListener = listener;
  statusContext = listener != nullptr ? context : nullptr;
}

void mgrRemoveStatusListener(void* context) {
  GMutexLock lock(listenerGuard);
  if (statusContext == context) {
    statusListener = nullptr;
    statusContext = nullptr;
  }
}

void mgrStatusChanged() {
  GMutexLock lock(listenerGuard);
  if (statusListener != nullptr) {
    statusListener(statusContext);
  }
}
