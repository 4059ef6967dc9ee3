// Fuzz target: the DAQX read callback's packet cutting, fed arbitrary device
// reads, with every forwarded packet captured through the hostSend observer.
//
// Input: records [h][h bytes], each one device read; h = 255 is followed by a
// 16-bit read length (least significant byte first), so reads longer than
// one 253-byte slice occur too. Every run opens the stream afresh (daqOpen
// clears the read context) against the in-process fake library.
//
// Checked after every read against a reckoning of the cutting kept here: a
// packet ends once more than 3 bytes are gathered and at least its length
// byte (byte 1); it is forwarded as its length byte's worth of bytes, in
// order, unchanged; nothing else is forwarded. Where the length byte is 4 or
// more the forwarded bytes are exactly the bytes read, cut at those bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostlink/hostconnection.h"
#include "device/daqiox.h"
#include "fuzz_common.h"
#include "fuzz_fakedevlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> forwarded;  // packets handed to hostSend during one read

void observe(const uint8_t* bytes, uint8_t count, void*) {
  FUZZ_CHECK(bytes != nullptr && count > 0);
  forwarded.emplace_back(bytes, bytes + count);
}

// The cutting of the device's byte stream into packets, reckoned
// independently; it persists across reads like the stream's read context.
class Cutter {
 public:
  // Feeds one read; appends the packets it completes to out.
  void Feed(const uint8_t* bytes, size_t count, std::vector<Bytes>* out) {
    for (size_t i = 0; i < count; ++i) {
      gathered.push_back(bytes[i]);
      if (gathered.size() > 3 && gathered.size() >= gathered[1]) {
        const size_t declared = gathered[1];
        if (declared >= 4) FUZZ_CHECK(declared == gathered.size());
        if (declared < 4) sawShortPacket = true;
        if (declared > 0) out->emplace_back(gathered.begin(), gathered.begin() + declared);
        gathered.clear();
      }
    }
  }

  // A packet declared fewer than 4 bytes: it took 4 and forwarded fewer.
  bool sawShortPacket = false;

 private:
  Bytes gathered;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quietOutput();
  fuzzfake::install();
  hostSetSendObserver(observe, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfake::reset(0);
  FUZZ_CHECK(daqOpen());
  const fuzzfake::Stream* stream = fuzzfake::daqxStream();
  FUZZ_CHECK(stream != nullptr && stream->callback == daqReadCallback);
  const XelbReadCallback callback = stream->callback;
  const uintptr_t context = stream->context;

  forwarded.clear();
  // Without its context the callback touches nothing and sends nothing.
  FUZZ_CHECK(callback(data, static_cast<uint32_t>(size), 0) == 0);
  FUZZ_CHECK(forwarded.empty());

  Cutter cutter;
  std::vector<Bytes> expected;
  // While every packet declared 4 bytes or more, what was forwarded is the
  // input itself up to the packet still being gathered.
  Bytes allRead;
  Bytes allForwarded;
  size_t position = 0;
  while (position < size) {
    size_t length = data[position++];
    if (length == 255 && size - position >= 2) {
      length = static_cast<size_t>(data[position]) | static_cast<size_t>(data[position + 1]) << 8;
      position += 2;
    }
    if (length > size - position) length = size - position;

    forwarded.clear();
    expected.clear();
    cutter.Feed(data + position, length, &expected);
    FUZZ_CHECK(callback(data + position, static_cast<uint32_t>(length), context) == 0);
    FUZZ_CHECK(forwarded.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      FUZZ_CHECK(forwarded[i] == expected[i]);
      // A packet declaring 1 byte is forwarded as that one byte.
      FUZZ_CHECK(forwarded[i].size() < 2 || forwarded[i].size() == forwarded[i][1]);
      allForwarded.insert(allForwarded.end(), forwarded[i].begin(), forwarded[i].end());
    }
    allRead.insert(allRead.end(), data + position, data + position + length);
    if (!cutter.sawShortPacket) {
      FUZZ_CHECK(allForwarded.size() <= allRead.size());
      FUZZ_CHECK(allRead.size() - allForwarded.size() < 255);
      FUZZ_CHECK(std::equal(allForwarded.begin(), allForwarded.end(), allRead.begin()));
    }
    position += length;
  }

  FUZZ_CHECK(daqClose());
  FUZZ_CHECK(!daqIsOpen());
  FUZZ_CHECK(fuzzfake::openStreams().empty() && fuzzfake::openDeviceCount() == 0);
  FUZZ_CHECK(fuzzfake::misuseCount() == 0);
  return 0;
}
