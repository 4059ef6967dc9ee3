#include "core/controlshow.h"

#include "framework/gthreadsafety.h"

namespace {
// Held while the handler runs, so that clearing it waits for a call in flight.
GMutex handlerLock;
ControlShowHandler showHandler GUARDED_BY(handlerLock) = nullptr;
void* showContext GUARDED_BY(handlerLock) = nullptr;
}  // namespace

void controlSetShowHandler(ControlShowHandler handler, void* context) {
  GMutexLock hold(handlerLock);
  showHandler = handler;
  showContext = context;
}

bool controlShowRequest() {
  GMutexLock hold(handlerLock);
  if (showHandler == nullptr) {
    return false;
  }
  showHandler(showContext);
  return true;
}
