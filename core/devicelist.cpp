// Lists the attached devices through the same calls the manager finds them
// with: scan, open the type's list, read its entries, close the list.
#include "core/devicelist.h"

#include "device/devlib.h"

namespace {

constexpr int32_t kListedTypes[] = {2, 3, 4, 5, 8, 9, 10, 11};
constexpr uint32_t kNameSize = 220;
constexpr int32_t kScanModeDaqx = 2;   // type 10
constexpr int32_t kScanModeOther = 1;  // every other type

void listType(XelbHandle library, int32_t type, std::vector<ListedDevice>* devices) {
  uint32_t stamp = 0;
  // The scan has to come before the open: it is handed the stamp to fill in, and the open below
  // passes that stamp on.
  devlibScanDevices(library, type, type == kDeviceTypeDaqx ? kScanModeDaqx : kScanModeOther, 0,
                    &stamp);
  uint32_t count = 0;
  const XelbHandle list = devlibOpenDeviceList(library, type, &count, stamp);
  // A type whose list does not open adds nothing, and the caller goes on to the next type.
  if (list == 0) return;
  for (uint32_t index = 0; index < count; ++index) {
    char name[kNameSize] = {};
    uint32_t value = 0;
    // A failed read ends this type's list early; entries already added stay, and the list is still
    // closed below.
    if (devlibGetListEntry(list, index, name, kNameSize, &value) != 0) break;
    // The string is built up to the first zero byte, so a name filling all 220 bytes is cut to
    // 219.
    name[kNameSize - 1] = '\0';
    devices->push_back(ListedDevice{type, name});
  }
  devlibCloseDeviceList(list);
}

}  // namespace

// Appends to devices without clearing it first.
bool deviceListAll(std::vector<ListedDevice>* devices) {
  const XelbHandle library = devlibInit();
  if (library == 0) return false;
  devlibConfigure(library, 1);
  for (int32_t type : kListedTypes) {
    listType(library, type, devices);
  }
  devlibShutdown(library);
  return true;
}

const char* deviceListTypeName(int32_t type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
      return "sensor";
    case 5:
      return "handheld";
    case 8:
    case 9:
    case 11:
      return "serial";
    case 10:
      return "DAQX";
    default:
      return "other";
  }
}
