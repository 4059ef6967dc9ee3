// Tunneled child-device I/O. The read callbacks run on the device library's
// threads, one child per callback context; each works on a copy of its
// child's entry and writes it back only where the entry changed and must be
// kept. A write-back after the child was closed finds nothing and does no
// harm. Packets are built on the caller's stack, never in shared storage.
#include "protocol/tunnel.h"

#include <cstdio>
#include <cstring>

#include "hostlink/hostconnection.h"
#include "hostlink/managerstate.h"
#include "device/devlib.h"
#include "framework/gutils.h"
#include "hostlink/packet.h"

namespace {

constexpr int32_t kScanModeChildren = 1;
constexpr uint8_t kResponseMask = 0xC0;      // a report with either bit set is a response
constexpr uint8_t kInitResponseBits = 0x80;  // first byte AND kResponseMask: init response

// Wraps count data bytes (count <= 245) for the child's handle into packet
// and returns the packet's length.
uint8_t buildDataPacket(uint8_t* packet, uint32_t handle, uint8_t sequence, const uint8_t* bytes,
                        uint32_t count) {
  const uint8_t length = static_cast<uint8_t>(count + wire::kTunnelHeaderLength);
  packet[wire::kType] = wire::kTypeTunnel;
  packet[wire::kLength] = length;
  packet[wire::kSequence] = sequence;
  PutBytes4(static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
            static_cast<uint8_t>(handle >> 16), static_cast<uint8_t>(handle >> 24),
            packet + wire::kTunnelHandle);
  if (count > 0) std::memcpy(packet + wire::kTunnelHeaderLength, bytes, count);
  packet[wire::kChecksum] = packetChecksum(packet);
  return length;
}

// Sends the child's bytes to the host with the entry's sequence number, then
// advances the sequence and writes the entry back.
void forwardToHost(DeviceTableEntry* entry, const uint8_t* bytes, uint32_t count) {
  uint8_t packet[wire::kMaxPacketLength];
  const uint8_t length = buildDataPacket(packet, entry->handle, entry->sequence, bytes, count);
  entry->sequence = static_cast<uint8_t>(entry->sequence + 1);
  deviceTableReplace(*entry);
  hostSendData(packet, length);
}

// Prints the size warning once per child and keeps the fact in its entry.
void warnSizeOnce(DeviceTableEntry* entry, const char* format, uint32_t count) {
  if (entry->sizeWarningGiven != 0) return;
  entry->sizeWarningGiven = 1;
  ConsolePrintf(format, static_cast<int>(count));
  deviceTableReplace(*entry);
}

}  // namespace

bool tunnelIsReportType(int32_t deviceType) {
  return deviceType == 2 || deviceType == 3 || deviceType == 4;
}

bool tunnelIsBlockType(int32_t deviceType) {
  return deviceType == 8 || deviceType == 9 || deviceType == 11;
}

bool findFirstDeviceOfType(int32_t deviceType, char* name, uint32_t nameSize) {
  if (name == nullptr || nameSize == 0) return false;
  name[0] = '\0';
  const XelbHandle library = mgrLibraryHandle.load();
  uint32_t scanStamp = 0;
  devlibScanDevices(library, deviceType, kScanModeChildren, 0, &scanStamp);
  uint32_t count = 0;
  const XelbHandle list = devlibOpenDeviceList(library, deviceType, &count, scanStamp);
  if (list == 0) return false;
  bool found = false;
  if (count > 0) {
    uint32_t ignored = 0;
    found = devlibGetListEntry(list, 0, name, nameSize, &ignored) == 0;
  }
  devlibCloseDeviceList(list);
  name[nameSize - 1] = '\0';
  if (!found) name[0] = '\0';
  return found;
}

int32_t TunneledHIDDeviceReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  DeviceTableEntry entry{};
  if (!deviceTableFind(static_cast<uint32_t>(context), &entry)) return -1;
  if (bytes == nullptr && count > 0) return -1;

  // A read of 0 bytes has no first byte to look at.
  const uint8_t first = count > 0 ? bytes[0] : 0;
  if ((first & kResponseMask) != 0) entry.responseSeen = 1;

  if (count != static_cast<uint32_t>(kChildReportLength)) {
    warnSizeOnce(&entry, "TunneledHIDDeviceReadCallback numBytes = %d \n", count);
    return -1;
  }
  // Measurement reports ahead of the child's first response never reach the host.
  if (entry.responseSeen == 0) return 0;

  if ((first & kResponseMask) == kInitResponseBits) {
    ConsolePrintf("Drell Init Response \n");
  }
  forwardToHost(&entry, bytes, count);
  return 0;
}

int32_t TunneledDeviceReadCallback(const uint8_t* bytes, uint32_t count, uintptr_t context) {
  DeviceTableEntry entry{};
  if (!deviceTableFind(static_cast<uint32_t>(context), &entry)) return -1;
  if (bytes == nullptr && count > 0) return -1;

  if (count > static_cast<uint32_t>(wire::kTunnelMaxData)) {
    warnSizeOnce(&entry, "XelbDevMgr TunneledDeviceReadCallback numBytes = %d \n", count);
    return -1;
  }
  forwardToHost(&entry, bytes, count);
  return 0;
}

int32_t tunneledDeviceWrite(const uint8_t* bytes, int32_t count, uint32_t context) {
  if (count < 0) return -1;
  return devlibWriteDeviceStream(context, bytes, static_cast<uint32_t>(count));
}
