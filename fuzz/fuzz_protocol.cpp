// Fuzz target: arbitrary host byte streams through the protocol path
// (framing, dispatch, Controller, child tunnels, DAQX) against the in-process
// device library of fuzz_fakedevlib.
//
// Input: byte 0 = the fake library's failure switches (fuzzfake::Failure);
// byte 1 = options (kFixUpPackets); then records [h][h bytes]: each record's
// bytes are queued as host bytes and the loop's passes run until everything
// is handled; h = 0 runs one pass only. With kFixUpPackets every record of 4
// bytes or more is first made a well-formed packet (its length byte and
// checksum set), so that mutations reach past the framer's checks.
//
// Every run starts from fresh module state. Checked on every packet sent:
// length byte = bytes sent, 4..253, checksum right; system replies have their
// fixed shapes; Controller replies wrap a well-formed 7-byte reply; device
// data reaches the host unchanged, each child's packets numbered 0, 1, 2...
// Checked after every pass: at most 10 table entries, one Controller at most,
// table and library streams agree, DAQX open exactly while the library holds
// its stream and the keep-awake request. After the run everything the system
// opened in the library is closed again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

#include "device/appsession.h"
#include "hostlink/hostconnection.h"
#include "protocol/hostsession.h"
#include "hostlink/managerstate.h"
#include "device/daqiox.h"
#include "device/keepawake.h"
#include "fuzz_common.h"
#include "fuzz_fakedevlib.h"
#include "protocol/controller.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "hostlink/packet.h"
#include "protocol/tunnel.h"

namespace {

// Passes allowed for one record to be handled: a record of 255 bytes holds at
// most 63 packets, and the longest Controller command takes about ten passes
// each; anything near this bound means the protocol stopped making progress.
constexpr int kMaxPassesPerRecord = 2000;

// Option bit of input byte 1.
constexpr uint8_t kFixUpPackets = 0x01;

// Next sequence number expected from each open child stream (by library
// stream handle, so a reopened child starts again at 0).
std::map<XelbHandle, uint8_t> childSequence;

bool isSystemRefusalCode(uint8_t code) {
  return code == wire::kRefuseUnknownCommand || code == wire::kRefuseTableFull ||
         code == wire::kRefuseNoDevice || code == wire::kRefuseSwitchStream ||
         code == wire::kRefuseControllerStream;
}

uint32_t handleAt(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void checkControllerReply(const uint8_t* bytes, uint8_t count) {
  FUZZ_CHECK(count == wire::kTunnelHeaderLength + wire::kReplyLength);
  FUZZ_CHECK(handleAt(bytes + wire::kTunnelHandle) == deviceTableControllerHandle());
  const uint8_t* inner = bytes + wire::kTunnelHeaderLength;
  FUZZ_CHECK(inner[wire::kType] == wire::kTypeAck || inner[wire::kType] == wire::kTypeRefusal);
  FUZZ_CHECK(inner[wire::kLength] == wire::kReplyLength);
  FUZZ_CHECK(inner[wire::kSequence] == bytes[wire::kSequence]);
  FUZZ_CHECK(inner[wire::kChecksum] == fuzzsupport::wireSum(inner, wire::kReplyLength));
  const uint8_t command = inner[wire::kReplyCommand];
  const uint8_t status = inner[wire::kReplyStatus];
  if (inner[wire::kType] == wire::kTypeAck) {
    FUZZ_CHECK(command >= wire::kCommandOpen && command <= wire::kCommandSessionSwitch);
    FUZZ_CHECK(status == 0 || (command == wire::kCommandSessionQuery && status == 1));
  } else {
    FUZZ_CHECK(isSystemRefusalCode(status));
  }
}

void checkChildData(const fuzzfake::Stream& stream, const uint8_t* bytes, uint8_t count) {
  const fuzzfake::Delivery* delivery = fuzzfake::currentDelivery();
  // Child data leaves only from inside the child's own read.
  FUZZ_CHECK(delivery != nullptr && delivery->stream == stream.handle);
  FUZZ_CHECK(count == wire::kTunnelHeaderLength + delivery->count);
  FUZZ_CHECK(std::memcmp(bytes + wire::kTunnelHeaderLength, delivery->bytes, delivery->count) == 0);
  if (stream.deviceType >= 2 && stream.deviceType <= 4) {
    FUZZ_CHECK(delivery->count == static_cast<uint32_t>(kChildReportLength));
  }
  uint8_t& expected = childSequence[stream.handle];
  FUZZ_CHECK(bytes[wire::kSequence] == expected);
  ++expected;
}

// Every packet handed to hostSend, on the calling (worker) thread.
void observe(const uint8_t* bytes, uint8_t count, void*) {
  FUZZ_CHECK(bytes != nullptr);
  fuzzsupport::showSent(bytes, count);
  FUZZ_CHECK(count >= wire::kHeaderLength && count <= wire::kMaxPacketLength);
  FUZZ_CHECK(bytes[wire::kLength] == count);
  FUZZ_CHECK(bytes[wire::kChecksum] == fuzzsupport::wireSum(bytes, count));

  const fuzzfake::Delivery* delivery = fuzzfake::currentDelivery();
  const fuzzfake::Stream* daqx = fuzzfake::daqxStream();
  if (delivery != nullptr && daqx != nullptr && delivery->stream == daqx->handle) {
    // The device's packet, forwarded unchanged (the fake sends whole packets).
    FUZZ_CHECK(delivery->count == count && std::memcmp(delivery->bytes, bytes, count) == 0);
    return;
  }
  switch (bytes[wire::kType]) {
    case wire::kTypeRefusal:
      FUZZ_CHECK(delivery == nullptr);
      FUZZ_CHECK(count == wire::kReplyLength);
      FUZZ_CHECK(bytes[wire::kReplyStatus] == wire::kRefuseStreamClosed);
      FUZZ_CHECK(!daqIsOpen());
      break;
    case wire::kTypeInitReply:
      FUZZ_CHECK(delivery == nullptr);
      FUZZ_CHECK(count == wire::kInitReplyLength);
      FUZZ_CHECK(bytes[wire::kCommand] == wire::kCommandInit);
      FUZZ_CHECK(std::memcmp(bytes + wire::kInitReplyPattern, wire::initReplyPattern,
                             wire::kInitPatternLength) == 0);
      FUZZ_CHECK(!daqIsOpen());
      break;
    case wire::kTypeTunnel: {
      FUZZ_CHECK(count >= wire::kTunnelHeaderLength);
      const fuzzfake::Stream* child = fuzzfake::childStream(handleAt(bytes + wire::kTunnelHandle));
      if (child != nullptr) {
        checkChildData(*child, bytes, count);
      } else {
        FUZZ_CHECK(delivery == nullptr);
        checkControllerReply(bytes, count);
      }
      break;
    }
    default:
      FUZZ_CHECK(!"packet of a type the system never sends");
  }
}

void checkState() {
  FUZZ_CHECK(fuzzfake::misuseCount() == 0);
  FUZZ_CHECK(fuzzfake::openListCount() == 0);
  const uint32_t count = deviceTableCount();
  FUZZ_CHECK(count <= kDeviceTableSize);

  // Table and library agree: every child entry holds an open stream of its
  // own handle, every open child stream belongs to an entry.
  uint32_t controllers = 0;
  uint32_t children = 0;
  for (uint32_t i = 0; i < count; ++i) {
    DeviceTableEntry entry;
    FUZZ_CHECK(deviceTableGetAt(i, &entry));
    if (entry.isController) {
      ++controllers;
      FUZZ_CHECK(entry.writeFunction == nullptr);
      continue;
    }
    ++children;
    const fuzzfake::Stream* stream = fuzzfake::childStream(entry.handle);
    FUZZ_CHECK(stream != nullptr && stream->handle == entry.writeContext);
    FUZZ_CHECK(stream->deviceType == entry.deviceType);
  }
  FUZZ_CHECK(controllers <= 1);
  uint32_t childStreams = 0;
  for (const fuzzfake::Stream& stream : fuzzfake::openStreams()) {
    if (stream.option == 3) ++childStreams;
  }
  FUZZ_CHECK(childStreams == children);

  const bool open = daqIsOpen();
  FUZZ_CHECK(open == (fuzzfake::daqxStream() != nullptr));
  FUZZ_CHECK(open == keepAwakeHeld());
  FUZZ_CHECK(fuzzfake::openDeviceCount() == (open ? 1u : 0u));
}

// One main-loop pass while a host session is open.
void pass() {
  protocolStep();
  appSessionStep(&appSessionDaq);
  appSessionStep(&appSessionSplash);
  checkState();
}

bool quiet() {
  return hostBytesAvailable() == 0 && framerState() != kFramerReady &&
         controllerState() == kControllerIdle;
}

void startRun(uint8_t failures) {
  fuzzfake::reset(failures);
  childSequence.clear();
  sharedStateInit();
  appSessionInit(&appSessionDaq, 0);
  appSessionInit(&appSessionSplash, 1);
  framerInit();
  controllerInit();
  while (hostBytesAvailable() > 0) hostReadByte();
}

// Closes what the host left open, as the end of the host session does, and
// checks that the library holds nothing of the system's any more.
void endRun() {
  FUZZ_CHECK(deviceTableCloseAll());
  daqClose();
  appSessionClose(&appSessionDaq);
  appSessionClose(&appSessionSplash);
  FUZZ_CHECK(deviceTableCount() == 0);
  FUZZ_CHECK(fuzzfake::openStreams().empty());
  FUZZ_CHECK(fuzzfake::openDeviceCount() == 0);
  FUZZ_CHECK(fuzzfake::openListCount() == 0);
  FUZZ_CHECK(fuzzfake::misuseCount() == 0);
  FUZZ_CHECK(!keepAwakeHeld());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietOutput();
  fuzzfake::install();
  hostSetSendObserver(observe, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  startRun(data[0]);
  const bool fixUp = (data[1] & kFixUpPackets) != 0;
  fuzzsupport::forEachRecord(data + 2, size - 2, [fixUp](const uint8_t* bytes, size_t length) {
    if (length == 0) {
      pass();
      return;
    }
    uint8_t record[255];
    std::memcpy(record, bytes, length);
    if (fixUp && length >= wire::kHeaderLength) {
      record[wire::kLength] = static_cast<uint8_t>(length);
      record[wire::kChecksum] = fuzzsupport::wireRuleSum(record);
    }
    hostQueueBytes(record, static_cast<uint32_t>(length));
    int passes = 0;
    while (!quiet()) {
      FUZZ_CHECK(++passes <= kMaxPassesPerRecord);
      pass();
    }
  });
  endRun();
  return 0;
}
