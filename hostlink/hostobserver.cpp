/*
 * Passes each server device event on to the capture and the counters through one constant,
 * stateless callback table; refusals reach only the counters, and attached-state changes go
 * straight to the manager state.
 */
#include "hostlink/hostobserver.h"

#include "framework/gipaddress.h"
#include "hostlink/managerstate.h"
#include "record/capture.h"
#include "record/counters.h"

namespace {

void HostArrived(const GIPAddress& peer, uint16_t peerPort, const GIPAddress& local,
                 uint16_t localPort) {
  if (captureIsStarted()) {
    // One IPv6 end is enough to choose the IPv6 record, since an IPv4 address cannot hold its 16
    // bytes.
    if (peer.v6 || local.v6) {
      captureHostAcceptedIPv6(peer.bytes, peerPort, local.bytes, localPort);
    } else {
      captureHostAccepted(GIPAddressIPv4(peer), peerPort, GIPAddressIPv4(local), localPort);
    }
  }
  counterHostArrived(GIPAddressText(peer), peerPort);  // its counters begin again
}

void BytesReceived(const uint8_t* bytes, size_t count) {
  captureHostReceived(bytes, count);
  counterAdd(Counter::kHostBytesIn, static_cast<uint64_t>(count));
}

void BytesSent(const uint8_t* bytes, size_t count) {
  captureHostSent(bytes, count);
  counterAdd(Counter::kHostBytesOut, static_cast<uint64_t>(count));
}

void HostDeparted() {
  captureHostDeparted();
  counterHostDeparted();
}

// Filled by position: BytesReceived and BytesSent share a signature, so swapping them would still
// compile but exchange the two directions.
const GServerSocketObserver kObserver = {HostArrived,  counterHostRefused, BytesReceived,
                                         BytesSent,    HostDeparted,       hostAttachedSet};

}  // namespace

const GServerSocketObserver* hostServerObserver() { return &kObserver; }
