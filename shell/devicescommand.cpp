/*
 * Asks the device library for its list and prints it as a table, with the failure message on
 * stderr so that stdout carries only the listing.
 */
#include "devicescommand.h"

#include <cstdio>
#include <vector>

#include "commandline.h"
#include "core/devicelist.h"

int DevicesCommand() {
  std::vector<ListedDevice> devices;
  if (!deviceListAll(&devices)) {
    std::fputs("xelbdevmgrx: the device library could not be started.\n", stderr);
    return kExitStartFailed;
  }
  if (devices.empty()) {
    std::fputs("No devices attached.\n", stdout);
  } else {
    // Same field widths as the rows below, so the columns line up.
    std::printf("%4s  %-8s  %s\n", "TYPE", "KIND", "NAME");
    for (const ListedDevice& device : devices) {
      std::printf("%4d  %-8s  %s\n", device.type, deviceListTypeName(device.type),
                  device.name.c_str());
    }
  }
  std::fflush(stdout);
  return kExitOk;
}
