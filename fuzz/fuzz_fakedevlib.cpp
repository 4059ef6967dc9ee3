// The fuzz targets' in-process device library: a small attached handheld with
// one child of each kind, answering writes at once (see fuzz_fakedevlib.h).
#include "fuzz_fakedevlib.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "core/devmgr.h"
#include "device/devlib.h"
#include "hostlink/packet.h"

namespace fuzzfake {
namespace {

struct Device {
  const char* name;
  int32_t type;
};

// Attached devices, in list order per type. Types 6 and 7 exist but are not
// children the system may open.
const Device kDevices[] = {
    {"Corvane#1", 5}, {"DAQX#1", 10},  {"HID#A", 3},    {"HID#B", 2},    {"Pod#1", 4},
    {"Serial#A", 8},  {"Serial#B", 9}, {"Block#1", 11}, {"Odd#1", 6},    {"Odd#2", 7},
};

// Short names a host may ask for, with the type they stand for.
const Device kAliases[] = {
    {"Drell", 3}, {"Pod", 4}, {"Serial", 8}, {"Block", 11}, {"Odd", 6},
};

struct State {
  uint8_t failures = 0;
  XelbHandle nextHandle = 0x100;
  std::set<XelbHandle> devices;
  std::map<XelbHandle, int32_t> lists;  // open list -> its type
  std::vector<Stream> streams;
  uint32_t misuses = 0;
  uint8_t daqxSequence = 0;  // the device's reply sequence, 0 at open
  Delivery delivery = {0, nullptr, 0};
  bool delivering = false;
};

State state;

bool failing(uint8_t failure) { return (state.failures & failure) != 0; }

int32_t typeOfName(const char* name) {
  for (const Device& device : kDevices) {
    if (std::strcmp(device.name, name) == 0) return device.type;
  }
  for (const Device& alias : kAliases) {
    if (std::strcmp(alias.name, name) == 0) return alias.type;
  }
  return 0;
}

Stream* findStream(XelbHandle handle) {
  for (Stream& stream : state.streams) {
    if (stream.handle == handle) return &stream;
  }
  return nullptr;
}

// Builds a packet from payload with a correct length byte and checksum.
std::vector<uint8_t> makePacket(uint8_t type, uint8_t sequence, const uint8_t* payload,
                                size_t payloadLength) {
  std::vector<uint8_t> packet = {type, static_cast<uint8_t>(payloadLength + 4), sequence, 0};
  packet.insert(packet.end(), payload, payload + payloadLength);
  unsigned sum = 0;
  for (size_t i = 0; i < packet.size(); ++i) {
    if (i != 3) sum += packet[i];
  }
  packet[3] = static_cast<uint8_t>(sum);
  return packet;
}

// One read for stream; an empty read still points at valid memory.
void deliver(const Stream& stream, const std::vector<uint8_t>& bytes) {
  static const uint8_t kNothing[1] = {0};
  const uint8_t* data = bytes.empty() ? kNothing : bytes.data();
  state.delivery = {stream.handle, data, static_cast<uint32_t>(bytes.size())};
  state.delivering = true;
  stream.callback(data, static_cast<uint32_t>(bytes.size()), stream.context);
  state.delivering = false;
}

bool isInitRequest(const uint8_t* bytes, uint32_t count) {
  return count == wire::kInitRequestLength &&
         (bytes[wire::kType] & wire::kClassMask) == wire::kClassDaq &&
         bytes[wire::kLength] == wire::kInitRequestLength &&
         bytes[wire::kCommand] == wire::kCommandInit &&
         std::memcmp(bytes + wire::kInitRequestPattern, wire::initSyncPattern,
                     wire::kInitPatternLength) == 0;
}

void answerDaqx(const Stream& stream, const uint8_t* bytes, uint32_t count) {
  const uint8_t requestSequence = count > wire::kSequence ? bytes[wire::kSequence] : 0;
  if (isInitRequest(bytes, count)) {
    state.daqxSequence = 0;
    uint8_t payload[2 + wire::kInitPatternLength] = {wire::kCommandInit, requestSequence};
    std::memcpy(payload + 2, wire::initReplyPattern, wire::kInitPatternLength);
    deliver(stream, makePacket(wire::kTypeInitReply, state.daqxSequence++, payload, sizeof payload));
    return;
  }
  const uint8_t command = count > wire::kCommand ? bytes[wire::kCommand] : 0;
  const uint8_t payload[3] = {command, requestSequence, 0};
  deliver(stream, makePacket(wire::kTypeAck, state.daqxSequence++, payload, sizeof payload));
}

void answerReportChild(Stream* stream, const uint8_t* bytes, uint32_t count) {
  const std::vector<uint8_t> measurement = {0x01, stream->answers, 0, 0, 0, 1, 2, 3};
  deliver(*stream, measurement);
  std::vector<uint8_t> response(8, 0);
  const uint8_t first = count > 0 ? bytes[0] : 0;
  response[0] = static_cast<uint8_t>((stream->answers == 0 ? 0x80 : 0x40) | (first & 0x3F));
  for (uint32_t i = 1; i < 8 && i < count; ++i) response[i] = bytes[i];
  ++stream->answers;
  deliver(*stream, response);
}

// ---- The table's functions ------------------------------------------------

XelbHandle fakeInit() { return kLibraryHandle; }
void fakeShutdown(XelbHandle) {}
void fakeGetVersion(XelbHandle, uint16_t* major, uint16_t* minor) {
  *major = 1;
  *minor = 0;
}
void fakeConfigure(XelbHandle, uint32_t) {}

void fakeScan(XelbHandle, int32_t, int32_t, uint32_t, uint32_t* stamp) { *stamp = 7; }

XelbHandle fakeOpenList(XelbHandle, int32_t type, uint32_t* count, uint32_t) {
  *count = 0;
  if (failing(kListFails)) return 0;
  for (const Device& device : kDevices) {
    if (device.type == type && !(type == 5 && failing(kNoCorvane))) ++*count;
  }
  const XelbHandle list = state.nextHandle++;
  state.lists[list] = type;
  return list;
}

int32_t fakeGetEntry(XelbHandle list, uint32_t index, char* name, uint32_t size, uint32_t* value) {
  *value = 0;
  const auto open = state.lists.find(list);
  if (open == state.lists.end()) {
    if (list != 0) ++state.misuses;
    return 1;
  }
  if (open->second == 5 && failing(kNoCorvane)) return 1;
  uint32_t seen = 0;
  for (const Device& device : kDevices) {
    if (device.type != open->second) continue;
    if (seen++ == index) {
      std::snprintf(name, size, "%s", device.name);
      return 0;
    }
  }
  return 1;
}

void fakeCloseList(XelbHandle list) {
  if (state.lists.erase(list) == 0 && list != 0) ++state.misuses;
}

int32_t fakeTypeFromName(const char* name, int32_t* type) {
  *type = typeOfName(name);
  return *type;
}

XelbHandle fakeOpenDevice(XelbHandle, const char* name, uint32_t) {
  if (failing(kOpenDeviceFails) || typeOfName(name) == 0) return 0;
  const XelbHandle device = state.nextHandle++;
  state.devices.insert(device);
  return device;
}

int32_t fakeExclusive(XelbHandle device, uint32_t) {
  if (state.devices.count(device) == 0) ++state.misuses;
  return failing(kExclusiveRefused) ? 1 : 0;
}

void fakeCloseDevice(XelbHandle device) {
  if (state.devices.erase(device) == 0) ++state.misuses;
}

XelbHandle fakeOpenStream(XelbHandle library, const char* name, XelbReadCallback callback,
                          uint32_t option, uintptr_t context) {
  if (library != kLibraryHandle || callback == nullptr) ++state.misuses;
  const int32_t type = typeOfName(name);
  if (type == 0) return 0;
  if (option == 4 && failing(kDaqxStreamFails)) return 0;
  if (option == 3 && failing(kChildStreamFails)) return 0;
  const XelbHandle stream = state.nextHandle++;
  state.streams.push_back({stream, callback, option, context, type, 0});
  if (option == 4) state.daqxSequence = 0;
  return stream;
}

void fakeCloseStream(XelbHandle stream) {
  for (auto it = state.streams.begin(); it != state.streams.end(); ++it) {
    if (it->handle == stream) {
      state.streams.erase(it);
      return;
    }
  }
  ++state.misuses;
}

int32_t fakeWrite(XelbHandle handle, const uint8_t* bytes, uint32_t count) {
  Stream* stream = findStream(handle);
  if (stream == nullptr || bytes == nullptr || count > 255) {
    ++state.misuses;
    return 1;
  }
  if (failing(kWritesFail)) return 1;
  if (stream->option == 4) {
    answerDaqx(*stream, bytes, count);
  } else if (!failing(kChildrenSilent)) {
    if (stream->deviceType >= 2 && stream->deviceType <= 4) {
      answerReportChild(stream, bytes, count);
    } else {
      deliver(*stream, std::vector<uint8_t>(bytes, bytes + count));
    }
  }
  return 0;
}

const DevlibTable kTable = {fakeInit,         fakeShutdown,   fakeGetVersion, fakeConfigure,
                            fakeScan,         fakeOpenList,   fakeGetEntry,   fakeCloseList,
                            fakeTypeFromName, fakeOpenDevice, fakeExclusive,  fakeCloseDevice,
                            fakeOpenStream,   fakeCloseStream, fakeWrite};

}  // namespace

void install() {
  devlibInstallTable(&kTable);
  mgrLibraryHandle.store(devlibInit());
}

void reset(uint8_t failures) {
  state = State();
  state.failures = failures;
}

uint32_t openDeviceCount() { return static_cast<uint32_t>(state.devices.size()); }
uint32_t openListCount() { return static_cast<uint32_t>(state.lists.size()); }
const std::vector<Stream>& openStreams() { return state.streams; }

const Stream* daqxStream() {
  for (const Stream& stream : state.streams) {
    if (stream.option == 4) return &stream;
  }
  return nullptr;
}

const Stream* childStream(uint32_t handle) {
  for (const Stream& stream : state.streams) {
    if (stream.option == 3 && stream.context == handle) return &stream;
  }
  return nullptr;
}

const Delivery* currentDelivery() { return state.delivering ? &state.delivery : nullptr; }

uint32_t misuseCount() { return state.misuses; }

}  // namespace fuzzfake
