// The command relay of this system. It has no peer to talk to: every command
// is answered at once, inside criCommand, with the response -1.
#include "device/crilib.h"

#include <new>

namespace {

// One per relay handle; owned by the relay from criInit to criClose.
struct CriRecord {
  int32_t value;
  CriResponseCallback callback;
  void* user;
};

}  // namespace

int32_t criInit(const char* /*peerName*/, int32_t value, CriResponseCallback callback, void* user,
                void** handle) {
  if (handle == nullptr) return 0;
  *handle = nullptr;
  CriRecord* record = new (std::nothrow) CriRecord{value, callback, user};
  if (record == nullptr) return 0;
  *handle = record;
  return 1;
}

int32_t criCommand(void* handle, int32_t command, int32_t /*argument*/) {
  if (handle == nullptr) return 0;  // no relay: the command is not accepted
  const CriRecord* record = static_cast<const CriRecord*>(handle);
  if (record->callback != nullptr) record->callback(record->user, command, -1);
  return 1;
}

int32_t criClose(void* handle, int32_t /*value*/) {
  delete static_cast<CriRecord*>(handle);
  return 1;
}
