// The fake device library and the fixture of the protocol tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/appsession.h"
#include "core/devmgr.h"
#include "core/hostconnection.h"
#include "core/hostsession.h"
#include "core/managerstate.h"
#include "device/daqiox.h"
#include "protocol/controller.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "protocol/packet.h"
#include "protocol_fixture.h"

namespace {

FakeLibrary fake;
std::mutex callLock;  // calls may be logged from a library thread (hostSend)

void logCall(const std::string& line) {
  std::lock_guard<std::mutex> guard(callLock);
  fake.calls.push_back(line);
}

XelbHandle fakeInit() {
  logCall("init");
  return kFakeLibraryHandle;
}
void fakeShutdown(XelbHandle) { logCall("shutdown"); }
void fakeGetVersion(XelbHandle, uint16_t* major, uint16_t* minor) {
  *major = 1;
  *minor = 0;
}
void fakeConfigure(XelbHandle, uint32_t) {}

void fakeScan(XelbHandle library, int32_t type, int32_t mode, uint32_t, uint32_t* stamp) {
  logCall("scan " + std::to_string(type) + " mode " + std::to_string(mode) + " lib " +
          std::to_string(library));
  *stamp = 7;
}

XelbHandle fakeOpenList(XelbHandle, int32_t type, uint32_t* count, uint32_t) {
  logCall("openList " + std::to_string(type));
  *count = 0;
  if (fake.failures.count(kFailOpenList)) return 0;
  for (const FakeDevice& device : fake.devices) {
    if (device.type == type) ++*count;
  }
  const XelbHandle list = fake.nextHandle++;
  fake.lists[list] = type;
  return list;
}

int32_t fakeGetEntry(XelbHandle list, uint32_t index, char* name, uint32_t size, uint32_t* value) {
  logCall("getEntry " + std::to_string(index));
  *value = 0;
  if (fake.failures.count(kFailListEntry) || fake.lists.count(list) == 0) return 1;
  uint32_t seen = 0;
  for (const FakeDevice& device : fake.devices) {
    if (device.type != fake.lists[list]) continue;
    if (seen++ == index) {
      std::snprintf(name, size, "%s", device.name.c_str());
      return 0;
    }
  }
  return 1;
}

void fakeCloseList(XelbHandle list) {
  logCall("closeList");
  fake.lists.erase(list);
}

int32_t fakeTypeFromName(const char* name, int32_t* type) {
  fake.typeQueries.push_back(name);
  logCall(std::string("typeFromName ") + name);
  int32_t found = 0;
  for (const FakeDevice& device : fake.devices) {
    if (device.name == name) found = device.type;
  }
  auto alias = fake.aliases.find(name);
  if (found == 0 && alias != fake.aliases.end()) found = alias->second;
  *type = found;
  return found;
}

XelbHandle fakeOpenDevice(XelbHandle, const char* name, uint32_t) {
  logCall(std::string("openDevice ") + name);
  if (fake.failures.count(kFailOpenDevice)) return 0;
  return fake.nextHandle++;
}

int32_t fakeExclusive(XelbHandle, uint32_t timeoutMs) {
  logCall("exclusive " + std::to_string(timeoutMs));
  return fake.failures.count(kFailExclusive) ? 1 : 0;
}

void fakeCloseDevice(XelbHandle device) { logCall("closeDevice " + std::to_string(device)); }

XelbHandle fakeOpenStream(XelbHandle library, const char* name, XelbReadCallback callback,
                          uint32_t option, uintptr_t context) {
  logCall(std::string("openStream ") + name + " option " + std::to_string(option) +
          " context " + std::to_string(context));
  if (option == 3 && fake.failures.count(kFailChildStream)) return 0;
  if (option == 4 && fake.failures.count(kFailDaqxStream)) return 0;
  const XelbHandle stream = fake.nextHandle++;
  fake.streams.push_back({stream, name, callback, option, context, library});
  return stream;
}

void fakeCloseStream(XelbHandle stream) {
  logCall("closeStream " + std::to_string(stream));
  for (auto it = fake.streams.begin(); it != fake.streams.end(); ++it) {
    if (it->handle == stream) {
      fake.streams.erase(it);
      return;
    }
  }
}

int32_t fakeWrite(XelbHandle stream, const uint8_t* bytes, uint32_t count) {
  logCall("write " + std::to_string(stream) + " " + std::to_string(count));
  fake.writes.push_back({stream, Bytes(bytes, bytes + count)});
  return fake.writeResult;
}

const DevlibTable kFakeTable = {fakeInit,       fakeShutdown,   fakeGetVersion, fakeConfigure,
                                fakeScan,       fakeOpenList,   fakeGetEntry,   fakeCloseList,
                                fakeTypeFromName, fakeOpenDevice, fakeExclusive, fakeCloseDevice,
                                fakeOpenStream, fakeCloseStream, fakeWrite};

}  // namespace

FakeLibrary& fakeLibrary() { return fake; }

void fakeLibraryReset() {
  std::lock_guard<std::mutex> guard(callLock);
  fake = FakeLibrary();
  fake.devices = {{5, "Corvane#1"},   {10, "DAQX#1"},      {3, "HIDdev#A"}, {3, "HIDdev#B"},
                  {8, "SerialDev#A"}, {9, "SerialDev#B"}, {11, "Block#11"}};
  fake.aliases = {{"Drell", 3}, {"Pod", 4}, {"Serial", 8}, {"Odd", 6}};
}

const DevlibTable& fakeLibraryTable() { return kFakeTable; }

const FakeStream* fakeStreamByContext(uintptr_t context) {
  for (const FakeStream& stream : fake.streams) {
    if (stream.option == 3 && stream.context == context) return &stream;
  }
  return nullptr;
}

const FakeStream* fakeDaqxStream() {
  for (const FakeStream& stream : fake.streams) {
    if (stream.option == 4) return &stream;
  }
  return nullptr;
}

std::vector<Bytes> fakeWritesTo(XelbHandle stream) {
  std::vector<Bytes> out;
  for (const FakeWrite& write : fake.writes) {
    if (write.stream == stream) out.push_back(write.bytes);
  }
  return out;
}

int fakeCallIndex(const std::string& text) {
  std::lock_guard<std::mutex> guard(callLock);
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    if (fake.calls[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// ---- Wire helpers -----------------------------------------------------------

uint8_t sumExceptChecksum(const Bytes& packet) {
  unsigned sum = 0;
  for (size_t i = 0; i < packet.size(); ++i) {
    if (i != 3) sum += packet[i];
  }
  return static_cast<uint8_t>(sum & 0xFF);
}

Bytes makePacket(uint8_t type, uint8_t sequence, const Bytes& payload) {
  Bytes packet = {type, static_cast<uint8_t>(payload.size() + 4), sequence, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet[3] = sumExceptChecksum(packet);
  return packet;
}

Bytes handleBytes(uint32_t handle) {
  return {static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>((handle >> 8) & 0xFF),
          static_cast<uint8_t>((handle >> 16) & 0xFF), static_cast<uint8_t>((handle >> 24) & 0xFF)};
}

Bytes makeTunnel(uint32_t handle, uint8_t sequence, const Bytes& inner) {
  Bytes payload = handleBytes(handle);
  payload.insert(payload.end(), inner.begin(), inner.end());
  return makePacket(0x60, sequence, payload);
}

Bytes makeCommand(uint8_t code, uint8_t sequence, const Bytes& fields) {
  Bytes payload = {code};
  payload.insert(payload.end(), fields.begin(), fields.end());
  return makePacket(0x60, sequence, payload);
}

Bytes makeOpenCommand(uint8_t sequence, uint32_t handle, const std::string& name,
                      int nameLength) {
  Bytes fields = handleBytes(handle);
  fields.push_back(static_cast<uint8_t>(nameLength >= 0 ? nameLength : name.size() + 1));
  fields.insert(fields.end(), name.begin(), name.end());
  fields.push_back(0);
  return makeCommand(0x70, sequence, fields);
}

Bytes makeInitRequest(uint8_t type, uint8_t sequence) {
  const std::string pattern = "CORVANE-HOST-SYNC-V1";
  Bytes payload = {0x1A};
  payload.insert(payload.end(), pattern.begin(), pattern.end());
  return makePacket(type, sequence, payload);
}

Bytes expectedControllerReply(uint32_t handle, uint8_t sequence, uint8_t type, uint8_t command,
                              uint8_t requestSequence, uint8_t status) {
  Bytes inner = {type, 7, sequence, 0, command, requestSequence, status};
  inner[3] = static_cast<uint8_t>(type + 7 + sequence + command + requestSequence + status);
  Bytes wrapper = {0x60, 15, sequence, 0};
  const Bytes h = handleBytes(handle);
  wrapper.insert(wrapper.end(), h.begin(), h.end());
  wrapper.insert(wrapper.end(), inner.begin(), inner.end());
  unsigned sum = 0;
  for (size_t i = 0; i < wrapper.size(); ++i) {
    if (i != 3) sum += wrapper[i];
  }
  wrapper[3] = static_cast<uint8_t>(sum);
  return wrapper;
}

std::string dumpLine(const std::string& label, const Bytes& bytes) {
  std::string line = "Input from Host - " + label + ":";
  char hex[8];
  for (uint8_t byte : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", byte);
    line += hex;
  }
  return line + "\n";
}

uint8_t innerReplyType(const Bytes& reply) { return reply.size() > 8 ? reply[8] : 0; }

// ---- Fixture ----------------------------------------------------------------

void ProtocolTest::SetUp() {
  fakeLibraryReset();
  devlibInstallTable(&kFakeTable);
  mgrLibraryHandle = devlibInit();
  ASSERT_EQ(mgrLibraryHandle.load(), kFakeLibraryHandle);
  sharedStateInit();
  appSessionInit(&appSessionDaq, 0);
  appSessionInit(&appSessionSplash, 1);
  framerInit();
  controllerInit();
  while (hostBytesAvailable() > 0) hostReadByte();
  hostSetSendObserver(&ProtocolTest::capture, this);
}

void ProtocolTest::TearDown() {
  deviceTableCloseAll();
  daqClose();
  hostSetSendObserver(nullptr, nullptr);
  appSessionClose(&appSessionDaq);
  appSessionClose(&appSessionSplash);
  devlibInstallTable(nullptr);
  mgrLibraryHandle = 0;
}

void ProtocolTest::capture(const uint8_t* bytes, uint8_t count, void* context) {
  auto* self = static_cast<ProtocolTest*>(context);
  {
    std::lock_guard<std::mutex> guard(self->sentLock);
    self->sentPackets.emplace_back(bytes, bytes + count);
  }
  logCall("hostSend " + std::to_string(count));
}

void ProtocolTest::hostSends(const Bytes& packet) {
  hostQueueBytes(packet.data(), static_cast<uint32_t>(packet.size()));
}

void ProtocolTest::pass() {
  protocolStep();
  appSessionStep(&appSessionDaq);
  appSessionStep(&appSessionSplash);
}

void ProtocolTest::runUntilQuiet() {
  for (int i = 0; i < 200; ++i) {
    if (hostBytesAvailable() == 0 && controllerState() == kControllerIdle &&
        framerState() != kFramerReady) {
      return;
    }
    pass();
  }
  ADD_FAILURE() << "protocol did not settle within 200 passes";
}

std::vector<Bytes> ProtocolTest::sent() {
  std::lock_guard<std::mutex> guard(sentLock);
  return sentPackets;
}

void ProtocolTest::clearSent() {
  std::lock_guard<std::mutex> guard(sentLock);
  sentPackets.clear();
}

void ProtocolTest::openController(uint32_t handle, bool withStream) {
  const uint8_t request = hostSequence++;
  Bytes fields = handleBytes(handle);
  fields.push_back(withStream ? 1 : 0);
  hostSends(makeTunnel(0x5A5A5A5A, 0, makeCommand(0x72, request, fields)));
  runUntilQuiet();
  controllerHandle = handle;
  controllerSequence = 0;
  const std::vector<Bytes> replies = sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], expectedControllerReply(handle, controllerSequence++, 0x98, 0x72, request, 0));
  ASSERT_EQ(daqIsOpen(), withStream);
  clearSent();
}

Bytes ProtocolTest::openChild(uint32_t handle, const std::string& name, int nameLength) {
  const uint8_t request = hostSequence++;
  clearSent();
  hostSends(makeTunnel(controllerHandle, 0, makeOpenCommand(request, handle, name, nameLength)));
  runUntilQuiet();
  const std::vector<Bytes> replies = sent();
  clearSent();
  if (replies.size() != 1) {
    ADD_FAILURE() << "expected one reply, got " << replies.size();
    return {};
  }
  ++controllerSequence;
  return replies[0];
}
