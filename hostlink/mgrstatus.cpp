// The status listener.
#include "hostlink/mgrstatus.h"

#include <mutex>

namespace {

// Held across each call, so that removal waits for a call in progress: the
// listener's context may be destroyed right after mgrRemoveStatusListener.
std::mutex listenerGuard;
MgrStatusListener statusListener = nullptr;
void* statusContext = nullptr;

}  // namespace

void mgrSetStatusListener(MgrStatusListener listener, void* context) {
  std::lock_guard<std::mutex> lock(listenerGuard);
  statusListener = listener;
  statusContext = listener != nullptr ? context : nullptr;
}

void mgrRemoveStatusListener(void* context) {
  std::lock_guard<std::mutex> lock(listenerGuard);
  if (statusContext == context) {
    statusListener = nullptr;
    statusContext = nullptr;
  }
}

void mgrStatusChanged() {
  std::lock_guard<std::mutex> lock(listenerGuard);
  if (statusListener != nullptr) {
    statusListener(statusContext);
  }
}
