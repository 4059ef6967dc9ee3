// The devices the device library reports, for `xelbdevmgrx devices`: loads
// the library, lists every device of each type the system knows, stops the
// library. Starts no manager and takes no lock. Any one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedDevice {
  int32_t type;
  std::string name;
};

// False when the library could not be started (devlibInit gave no handle);
// otherwise devices receives every entry of every list, by type (2, 3, 4, 5,
// 8, 9, 10, 11), each list in the library's order.
bool deviceListAll(std::vector<ListedDevice>* devices);

// What a type is, in a word or two: "sensor", "handheld", "serial", "DAQX".
const char* deviceListTypeName(int32_t type);
