// The host session: opened while a host is served, and on its end every
// endpoint the host opened is closed and the device table emptied.
//
// Worker thread only. The manager state lock is never held across a call out
// of the module (library closes, daqClose, the host connection).
#include "protocol/hostsession.h"

#include "hostlink/hostconnection.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "device/devlib.h"
#include "protocol/discarded.h"
#include "protocol/limited.h"

namespace {

// Takes the first entry out of the table in one locked step. False when the
// table is empty or the lock was not taken (*lockFailed says which).
bool takeFirstEntry(DeviceTableEntry* out, bool* lockFailed) {
  *lockFailed = false;
  if (!managerStateLock(kManagerStateTimeoutMs)) {
    *lockFailed = true;
    return false;
  }
  // The lock is recursive: the table operations re-take it inside.
  const bool taken = deviceTableGetAt(0, out) && deviceTableRemove(out->handle);
  managerStateUnlock();
  return taken;
}

}  // namespace

bool hostSessionIsOpen() {
  bool open = false;
  if (!sessionFlagGet(&open)) return false;
  return open;
}

bool hostSessionOpen() {
  if (hostSessionIsOpen()) return true;
  if (!hostConnectionIsOpen()) return false;
  return sessionFlagSet(true);
}

bool hostSessionClose() {
  if (!hostSessionIsOpen()) return true;
  // What the host made repeat is counted in full before the next host comes.
  limitedReportNotShown();
  discardedReportNow();
  deviceTableCloseAll();
  hostConnectionClearOutput();
  return sessionFlagSet(false);
}

// Each entry leaves the table before its stream is closed, so the table
// never lists an endpoint whose stream is closed: when a lock fails midway,
// the entries still listed keep their open streams and a later close-all
// closes them exactly once. Only the worker thread adds entries, so the
// table is empty after at most kDeviceTableSize take-outs.
bool deviceTableCloseAll() {
  for (uint32_t i = 0; i < kDeviceTableSize; ++i) {
    DeviceTableEntry entry{};
    bool lockFailed = false;
    if (!takeFirstEntry(&entry, &lockFailed)) {
      if (lockFailed) return false;
      break;  // empty
    }
    if (entry.isController) {
      daqClose();
    } else if (entry.writeContext != 0) {
      devlibCloseDeviceStream(entry.writeContext);
    }
  }
  return deviceTableClear();
}
