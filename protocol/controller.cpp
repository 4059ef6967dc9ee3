// The Controller: accepts one tunnelled command at a time, runs it in steps
// on the worker thread and ends it with one tunnelled reply from the
// Controller's own entry. Worker thread only; the device table is reached
// through its locked operations, and only this thread changes the
// Controller's entry.
//
// The command buffer holds exactly the bytes of the accepted packet, zeroes
// behind them, and every field is read through the packet's length: a field
// the packet does not reach reads as 0 (absent), never as an older packet's.
#include "protocol/controller.h"

#include <cstdio>
#include <cstring>

#include "device/appsession.h"
#include "hostlink/hostconnection.h"
#include "protocol/hostsession.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "device/devlib.h"
#include "framework/gutils.h"
#include "protocol/limited.h"
#include "hostlink/packet.h"
#include "protocol/tunnel.h"

namespace {

constexpr int kNameBufferSize = 220;      // device names, NUL included
constexpr int kMaxNameLength = 220;       // longest name length a child open accepts
constexpr int kMaxNameCharacters = 219;   // characters kept of a name
constexpr uint32_t kChildStreamOption = 3;
constexpr int kControllerReplyPacketLength = wire::kTunnelHeaderLength + wire::kReplyLength;

// Session commands and their arguments.
constexpr int32_t kSessionCommandDaqMode = 1;     // to "SPLASH": the mode it leaves to DAQ
constexpr int32_t kSessionCommandSplashMode = 2;  // to "DAQ": hand over to SPLASH
constexpr int32_t kSessionCommandQuery = 3;
constexpr int32_t kSessionArgument = 1000;
constexpr int32_t kSessionSwitchArgument = 10000;
constexpr int32_t kDaqSessionSwitchedMode = 2;

struct ControllerState {
  uint8_t state;                          // kControllerIdle / Received / Running
  uint8_t step;                           // progress of 0x73 / 0x74
  uint8_t resultFlag;                     // 0x73: the session's result was 1
  uint8_t command[kControllerCommandSize];  // the whole tunnel packet in hand
  int commandLength;                      // bytes of it the host sent
  uint8_t reply[kControllerReplySize];    // tunnelled replies are built here
};

ControllerState controller GUARDED_BY(mgrPassLock);

uint32_t readHandle(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Byte offset of the inner packet of a tunnel packet of length bytes; 0 when
// the packet does not reach it.
uint8_t innerByteOf(const uint8_t* packet, int length, int offset) {
  const int position = wire::kTunnelHeaderLength + offset;
  return position < length ? packet[position] : 0;
}

uint32_t innerHandleOf(const uint8_t* packet, int length) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = innerByteOf(packet, length, wire::kInnerHandle + i);
  return readHandle(bytes);
}

uint8_t innerByte(int offset) REQUIRES(mgrPassLock) {
  return innerByteOf(controller.command, controller.commandLength, offset);
}

uint8_t commandCode() REQUIRES(mgrPassLock) { return innerByte(wire::kCommand); }
uint8_t commandSequence() REQUIRES(mgrPassLock) { return innerByte(wire::kSequence); }
uint32_t commandHandle() REQUIRES(mgrPassLock) {
  return innerHandleOf(controller.command, controller.commandLength);
}

bool controllerEntry(DeviceTableEntry* entry) {
  return deviceTableFind(deviceTableControllerHandle(), entry) && entry->isController != 0;
}

// The tunnelled 7-byte reply from the Controller's entry; ends the command.
// The DAQX stream's packets held for it follow it.
void sendControllerReply(uint8_t type, uint8_t command, uint8_t sequence, uint8_t status)
    REQUIRES(mgrPassLock) {
  DeviceTableEntry entry{};
  if (!controllerEntry(&entry)) {
    // No Controller to speak for: the command ends without a reply.
    controller.state = kControllerIdle;
    daqReleaseDelivery();
    return;
  }
  uint8_t* wrapper = controller.reply;
  uint8_t* inner = wrapper + wire::kTunnelHeaderLength;
  inner[wire::kType] = type;
  inner[wire::kSequence] = entry.sequence;
  inner[wire::kLength] = wire::kReplyLength;
  inner[wire::kReplyCommand] = command;
  inner[wire::kReplyRequestSequence] = sequence;
  inner[wire::kReplyStatus] = status;
  inner[wire::kChecksum] = packetChecksum(inner);

  wrapper[wire::kTunnelHandle + 0] = static_cast<uint8_t>(entry.handle);
  wrapper[wire::kTunnelHandle + 1] = static_cast<uint8_t>(entry.handle >> 8);
  wrapper[wire::kTunnelHandle + 2] = static_cast<uint8_t>(entry.handle >> 16);
  wrapper[wire::kTunnelHandle + 3] = static_cast<uint8_t>(entry.handle >> 24);
  wrapper[wire::kSequence] = entry.sequence;
  wrapper[wire::kType] = wire::kTypeTunnel;
  wrapper[wire::kLength] = kControllerReplyPacketLength;
  wrapper[wire::kChecksum] = packetChecksum(wrapper);

  entry.sequence = static_cast<uint8_t>(entry.sequence + 1);
  deviceTableReplace(entry);
  hostSend(wrapper, kControllerReplyPacketLength);
  daqReleaseDelivery();
  controller.state = kControllerIdle;
}

void refuse(uint8_t code) REQUIRES(mgrPassLock) {
  sendControllerRefusal(commandCode(), commandSequence(), code);
}

// 0x70 with a child's name: open the first attached device of the name's type.
void openChild() REQUIRES(mgrPassLock) {
  const uint32_t handle = commandHandle();
  DeviceTableEntry existing{};
  if (deviceTableFind(handle, &existing)) return refuse(wire::kRefuseNoDevice);
  if (deviceTableCount() >= kDeviceTableSize) return refuse(wire::kRefuseTableFull);

  const int nameLength = innerByte(wire::kInnerNameLength);
  if (nameLength > kMaxNameLength) return refuse(wire::kRefuseNoDevice);
  // The name is cut to what the packet holds, to its first zero byte and to
  // 219 characters.
  int held = controller.commandLength - wire::kTunnelHeaderLength - wire::kInnerName;
  if (held < 0) held = 0;
  int take = nameLength < held ? nameLength : held;
  if (take > kMaxNameCharacters) take = kMaxNameCharacters;
  char name[kNameBufferSize] = {};
  const uint8_t* source = controller.command + wire::kTunnelHeaderLength + wire::kInnerName;
  for (int i = 0; i < take && source[i] != 0; ++i) name[i] = static_cast<char>(source[i]);

  int32_t reportedType = 0;
  const int32_t deviceType = devlibTypeFromName(name, &reportedType);
  XelbReadCallback callback = nullptr;
  if (tunnelIsReportType(deviceType)) {
    callback = TunneledHIDDeviceReadCallback;
  } else if (tunnelIsBlockType(deviceType)) {
    callback = TunneledDeviceReadCallback;
  } else {
    return refuse(wire::kRefuseNoDevice);
  }
  char deviceName[kNameBufferSize] = {};
  if (!findFirstDeviceOfType(deviceType, deviceName, kNameBufferSize)) {
    return refuse(wire::kRefuseNoDevice);
  }
  const XelbHandle stream = devlibOpenDeviceStream(mgrLibraryHandle.load(), deviceName, callback,
                                                   kChildStreamOption,
                                                   static_cast<uintptr_t>(handle));
  if (stream == 0) return refuse(wire::kRefuseNoDevice);

  DeviceTableEntry entry{};
  entry.handle = handle;
  entry.deviceType = deviceType;
  entry.writeFunction = tunneledDeviceWrite;
  entry.writeContext = stream;
  if (!deviceTableAdd(entry)) {
    // Not recorded: nothing could ever close the stream later.
    devlibCloseDeviceStream(stream);
    return refuse(wire::kRefuseNoDevice);
  }
  sendControllerAck(wire::kCommandOpen, commandSequence());
}

// 0x71: close a child, or the Controller with everything the host opened.
void closeEndpoint() REQUIRES(mgrPassLock) {
  const uint32_t handle = commandHandle();
  DeviceTableEntry entry{};
  if (!deviceTableFind(handle, &entry)) return refuse(wire::kRefuseNoDevice);
  if (tunnelIsReportType(entry.deviceType) || tunnelIsBlockType(entry.deviceType)) {
    devlibCloseDeviceStream(entry.writeContext);
  }
  sendControllerAck(wire::kCommandClose, commandSequence());
  if (handle == deviceTableControllerHandle()) {
    deviceTableCloseAll();
    appSessionPost(&appSessionSplash, kSessionCommandSplashMode, kSessionArgument);
    appSessionRelease(&appSessionSplash);
    appSessionPost(&appSessionDaq, kSessionCommandDaqMode, kSessionArgument);
    appSessionRelease(&appSessionDaq);
  } else {
    deviceTableRemove(handle);
  }
}

// Steps 0 to 2, the same for 0x73 and 0x74: refuse while "DAQ" has failed,
// wait until it is idle, post command 3 to it. False for any other step.
bool sessionCommandOpeningStep() REQUIRES(mgrPassLock) {
  switch (controller.step) {
    case 0:
      if (appSessionDaq.failure != 0) {
        refuse(wire::kRefuseTableFull);
      } else {
        controller.step = 1;
      }
      return true;
    case 1:
      if (appSessionIsIdle(&appSessionDaq)) {
        controller.step = 2;
      } else {
        appSessionRelease(&appSessionDaq);
      }
      return true;
    case 2:
      appSessionPost(&appSessionDaq, kSessionCommandQuery, kSessionArgument);
      controller.step = 3;
      return true;
    default:
      return false;
  }
}

// 0x73, one step per call: command 3 to "DAQ"; the reply says whether it gave 1.
void sessionQuery() REQUIRES(mgrPassLock) {
  if (sessionCommandOpeningStep()) return;
  switch (controller.step) {
    case 3:
      if (appSessionIsDone(&appSessionDaq)) {
        controller.resultFlag = appSessionResult(&appSessionDaq) == 1 ? 1 : 0;
        appSessionConsume(&appSessionDaq);
        controller.step = 10;
      }
      break;
    case 10:
      sendControllerReply(wire::kTypeAck, wire::kCommandSessionQuery, commandSequence(),
                          controller.resultFlag);
      break;
    default:
      break;
  }
}

// 0x74, one step per call: "DAQ" to mode 2, open DAQX, "SPLASH" to mode 1.
void sessionSwitch() REQUIRES(mgrPassLock) {
  if (sessionCommandOpeningStep()) return;
  switch (controller.step) {
    case 3:
      if (appSessionIsDone(&appSessionDaq)) {
        if (appSessionResult(&appSessionDaq) == -1) {
          appSessionDaq.mode = kDaqSessionSwitchedMode;
          controller.step = 50;
        } else {
          controller.step = 10;
        }
        appSessionConsume(&appSessionDaq);
      }
      break;
    case 10:
      appSessionPost(&appSessionDaq, kSessionCommandSplashMode, kSessionSwitchArgument);
      controller.step = 11;
      break;
    case 11:
      if (appSessionIsDone(&appSessionDaq)) {
        appSessionConsume(&appSessionDaq);
        controller.step = 50;
      }
      break;
    case 50:
      // The stream's data waits for the acknowledge of step 61.
      daqHoldDelivery();
      if (!daqOpen()) return refuse(wire::kRefuseSwitchStream);
      controller.step = 60;
      break;
    case 60:
      if (appSessionIsIdle(&appSessionSplash)) {
        controller.step = 61;
      } else {
        appSessionRelease(&appSessionSplash);
      }
      break;
    case 61:
      appSessionPost(&appSessionSplash, kSessionCommandDaqMode, kSessionArgument);
      appSessionRelease(&appSessionSplash);
      sendControllerAck(wire::kCommandSessionSwitch, commandSequence());
      break;
    default:
      break;
  }
}

}  // namespace

void controllerInit() {
  std::memset(&controller, 0, sizeof controller);
  controller.state = kControllerIdle;
}

void controllerClear() {
  controller.state = kControllerIdle;
  controller.step = 0;
  std::memset(controller.reply, 0, sizeof controller.reply);
  daqReleaseDelivery();  // an abandoned command's stream delivers as usual
  appSessionRelease(&appSessionDaq);
  appSessionRelease(&appSessionSplash);
}

void controllerReceive(const uint8_t* packet, bool open) {
  if (packet == nullptr) return;
  const int length = packet[wire::kLength];
  if (length < wire::kTunnelHeaderLength) return;

  if (!open) {
    if (readHandle(packet + wire::kTunnelHandle) != deviceTableControllerHandle()) return;
    if (controller.state != kControllerIdle) {
      limitedNotice(LimitedKind::kControllerBusy,
                    "XelbDevMgr controller ignored new cmd because it was busy.\n");
      return;
    }
    std::memset(controller.command, 0, sizeof controller.command);
    std::memcpy(controller.command, packet, static_cast<size_t>(length));
    controller.commandLength = length;
    controller.state = kControllerReceived;
    return;
  }

  if (deviceTableCount() > 1) {
    hostDumpInput(packet, static_cast<int16_t>(length),
                  "Reopening Controller and abandoning children.");
  }
  deviceTableCloseAll();
  controllerClear();

  const uint8_t command = innerByteOf(packet, length, wire::kCommand);
  const uint8_t sequence = innerByteOf(packet, length, wire::kSequence);
  const bool streamWanted = command == wire::kCommandOpen ||
                            innerByteOf(packet, length, wire::kInnerNameLength) != 0;
  DeviceTableEntry entry{};
  entry.handle = innerHandleOf(packet, length);
  entry.isController = 1;
  entry.deviceType = kDeviceTypeCorvane;
  deviceTableAdd(entry);
  if (streamWanted) {
    daqHoldDelivery();  // the stream's data follows the answer below
    daqOpen();
  }
  if (!streamWanted || daqIsOpen()) {
    sendControllerAck(command, sequence);
  } else {
    sendControllerRefusal(command, sequence, wire::kRefuseControllerStream);
  }
}

void controllerStep() {
  if (controller.state == kControllerReceived) {
    controller.step = 0;
    controller.resultFlag = 0;
    std::memset(controller.reply, 0, sizeof controller.reply);
    controller.state = kControllerRunning;
  }
  if (controller.state != kControllerRunning) return;

  // The table lost the Controller (the host session ended) while the command
  // was in hand: nobody is left to act for or to answer.
  DeviceTableEntry entry{};
  if (!controllerEntry(&entry)) {
    controllerClear();
    return;
  }

  switch (commandCode()) {
    case wire::kCommandOpen:
      openChild();
      break;
    case wire::kCommandClose:
      closeEndpoint();
      break;
    case wire::kCommandSessionQuery:
      sessionQuery();
      break;
    case wire::kCommandSessionSwitch:
      sessionSwitch();
      break;
    default:
      refuse(wire::kRefuseUnknownCommand);
      break;
  }
}

void sendControllerAck(uint8_t command, uint8_t requestSequence) {
  sendControllerReply(wire::kTypeAck, command, requestSequence, 0);
}

void sendControllerRefusal(uint8_t command, uint8_t requestSequence, uint8_t code) {
  sendControllerReply(wire::kTypeRefusal, command, requestSequence, code);
}

uint8_t controllerState() { return controller.state; }

uint8_t controllerCurrentStep() { return controller.step; }
