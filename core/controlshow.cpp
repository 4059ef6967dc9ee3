#include "core/controlshow.h"

#include <mutex>

namespace {
// Held while the handler runs, so that clearing it waits for a call in flight.
std::mutex handlerLock;
ControlShowHandler showHandler = nullptr;  // under handlerLock
void* showContext = nullptr;               // under handlerLock
}  // namespace

void controlSetShowHandler(ControlShowHandler handler, void* context) {
  std::lock_guard<std::mutex> hold(handlerLock);
  showHandler = handler;
  showContext = context;
}

bool controlShowRequest() {
  std::lock_guard<std::mutex> hold(handlerLock);
  if (showHandler == nullptr) {
    return false;
  }
  showHandler(showContext);
  return true;
}
