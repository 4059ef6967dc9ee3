// The snapshot: the counters, the options, the DAQX stream, the device
// table and the host connection's write buffer, each copied out by its own
// module's operations.
#include "core/bridgestatus.h"

#include "core/devmgr.h"
#include "hostlink/hostconnection.h"
#include "hostlink/hostoptions.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "framework/gipaddress.h"

#ifndef XELB_PROGRAM_VERSION
#define XELB_PROGRAM_VERSION "unknown"
#endif

namespace {

std::string blockText(const HostAddressBlock& block) {
  return GIPAddressText(block.network) + "/" + std::to_string(block.prefix);
}

// The Controller and its children, copied under one hold of the manager
// state lock so that the list is one moment's.
void copyDeviceTable(BridgeStatus* status) {
  if (!managerStateLock(kManagerStateTimeoutMs)) {
    return;
  }
  const uint32_t count = deviceTableCount();
  for (uint32_t i = 0; i < count; ++i) {
    DeviceTableEntry entry{};
    if (!deviceTableGetAt(i, &entry)) {
      continue;
    }
    if (entry.isController) {
      status->controllerOpen = true;
      status->controllerHandle = entry.handle;
      continue;
    }
    BridgeStatusChild child;
    child.handle = entry.handle;
    child.deviceType = entry.deviceType;
    // The child's write context is its open library stream.
    for (const CounterStream& stream : status->streams) {
      if (!stream.daqx && stream.handle == entry.writeContext) {
        child.name = stream.name;
      }
    }
    status->children.push_back(child);
  }
  managerStateUnlock();
}

}  // namespace

const char* bridgeStateName() {
  // A failed start-up runs the shutdown too: failed is said first. The
  // loop's first pass follows "Listening for hosts" at once.
  if (mgrStartFailed()) {
    return "failed";
  }
  if (mgrStopFlag.load() || mgrFinished()) {
    return "stopping";
  }
  return mgrLoopPasses() > 0 ? "serving" : "starting";
}

BridgeStatus mgrStatusSnapshot() {
  BridgeStatus status;
  status.version = XELB_PROGRAM_VERSION;
  status.state = bridgeStateName();
  status.pid = bridgeProcessId();
  status.startedAt = counterStartedAt();
  status.uptimeSeconds = counterUptimeSeconds();
  const HostOptions options = hostOptionsGet();
  status.listenAddress = GIPAddressText(options.listenAddress);
  status.port = options.port;
  for (const HostAddressBlock& block : options.allow) {
    status.allow.push_back(blockText(block));
  }
  status.idleTimeoutS = options.idleTimeoutS;
  status.libraryFile = counterLibraryFile();
  status.libraryVersion = counterLibraryVersion();
  status.device = daqDeviceName();

  // The host and both sets of counters of one moment.
  const CounterSnapshot counters = counterSnapshot();
  const CounterHost& host = counters.host;
  status.host.connected = host.connected;
  status.host.address = host.address;
  status.host.port = host.port;
  status.host.connectedSince = host.connectedSince;
  status.host.served = host.served;
  status.host.refused = host.refused;
  status.sinceStart = counters.sinceStart;
  status.sinceHost = counters.sinceHost;
  status.streams = counterStreams();

  status.daqxOpen = daqIsOpen();
  for (const CounterStream& stream : status.streams) {
    if (stream.daqx) {
      status.daqxDevice = stream.name;
    }
  }
  copyDeviceTable(&status);
  hostConnectionOutputFill(&status.writeBufferUsed, &status.writeBufferCapacity);
  return status;
}
