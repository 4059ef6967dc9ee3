// The host link's in-process path, in bytes per second of host input:
// packetChecksum, detectInit, framerPoll over valid packets and over noise,
// and protocolStep (framing + dispatch + Controller step) with every reply
// caught by the host send observer instead of a socket.
//
// Each figure's memcpy/N of the same run (rings_bench.cpp) is its yardstick.
// Everything runs on the benchmark's one thread, as the worker thread would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/micro/bench_support.h"
#include "hostlink/hostconnection.h"
#include "hostlink/managerstate.h"
#include "framework/gcircularbuffer.h"
#include "framework/gthread.h"
#include "protocol/controller.h"
#include "protocol/dispatch.h"
#include "protocol/framer.h"
#include "hostlink/packet.h"

namespace {

// A block of whole packets that fits the host byte queue (holds 9999).
constexpr uint32_t kQueueBlock = 9999;

void packetSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : bench::kPacketSizes) b->Arg(n);
}

// Counts what the dispatcher sends to the host while the benchmark runs.
struct SendCounter {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

void countSend(const uint8_t* bytes, uint8_t count, void* context) {
  (void)bytes;
  SendCounter* counter = static_cast<SendCounter*>(context);
  ++counter->packets;
  counter->bytes += count;
}

// The protocol modules as mgrMain leaves them before its first pass, with
// the host byte queue empty and replies caught by counter.
void startProtocol(SendCounter* counter) {
  framerInit();
  controllerInit();
  sharedStateInit();
  uint8_t discard = 0;
  while (hostBytesAvailable() > 0) discard = hostReadByte();
  benchmark::DoNotOptimize(discard);
  hostSetSendObserver(countSend, counter);
}

void stopProtocol() { hostSetSendObserver(nullptr, nullptr); }

void BM_packetChecksum(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  std::vector<uint8_t> packet = bench::makeDaqPacket(length, 1);
  uint8_t sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.data());
    sum = static_cast<uint8_t>(sum + packetChecksum(packet.data()));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_packetChecksum)->Apply(packetSizes);

// detectInit over a byte stream: random bytes (the last pattern byte, and so
// the 19-byte comparison, comes once in 256) and back-to-back INIT requests
// (a full comparison and a match every 25 bytes, the worst case).
void detectInitOver(benchmark::State& state, const std::vector<uint8_t>& stream,
                    uint64_t expectedPerPass) {
  framerInit();
  uint64_t found = 0;
  for (auto _ : state) {
    for (uint8_t byte : stream) found += detectInit(byte) ? 1 : 0;
  }
  if (expectedPerPass != UINT64_MAX && found != expectedPerPass * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("detectInit found a different number of INIT requests");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void BM_detectInit_random(benchmark::State& state) {
  detectInitOver(state, bench::makeNoise(4096, 7), UINT64_MAX);
}
BENCHMARK(BM_detectInit_random);

void BM_detectInit_initRequests(benchmark::State& state) {
  std::vector<uint8_t> stream;
  const uint32_t requests = 160;
  for (uint32_t i = 0; i < requests; ++i) {
    const std::vector<uint8_t> init = bench::makeInitRequest(static_cast<uint8_t>(i));
    stream.insert(stream.end(), init.begin(), init.end());
  }
  detectInitOver(state, stream, requests);
}
BENCHMARK(BM_detectInit_initRequests);

// framerPoll alone over a long stream of valid packets: each finished packet
// is handed back at once (state 1), as the dispatcher would. No dumps.
void BM_framerPoll(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  uint32_t perBlock = 0;
  const std::vector<uint8_t> block = bench::makePacketStream(length, kQueueBlock, &perBlock);
  SendCounter counter;
  startProtocol(&counter);
  uint64_t finished = 0;
  for (auto _ : state) {
    hostQueueBytes(block.data(), static_cast<uint32_t>(block.size()));
    while (hostBytesAvailable() > 0) {
      framerPoll();
      if (framerState() == kFramerReady) {
        ++finished;
        framerSetState(kFramerAssembling);
      }
    }
  }
  stopProtocol();
  if (finished != perBlock * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the framer did not finish every packet");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.SetItemsProcessed(static_cast<int64_t>(finished));
}
BENCHMARK(BM_framerPoll)->Apply(packetSizes);

// framerPoll over noise: every bad packet is dumped as "BAD CHECKSUM" (one
// printf per byte) to a discarded standard output, which is the cost here.
void BM_framerPoll_noise(benchmark::State& state) {
  const std::vector<uint8_t> block = bench::makeNoise(kQueueBlock, 11);
  SendCounter counter;
  startProtocol(&counter);
  bench::DiscardStdout discard;
  for (auto _ : state) {
    hostQueueBytes(block.data(), static_cast<uint32_t>(block.size()));
    while (hostBytesAvailable() > 0) {
      framerPoll();
      if (framerState() == kFramerReady) framerSetState(kFramerAssembling);
    }
  }
  stopProtocol();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_framerPoll_noise);

// Framing and dispatch: protocolStep per main-loop pass over class-0x40
// packets with the DAQX stream closed, so each packet is answered with a
// 7-byte refusal through hostSend (to the observer).
void BM_protocolStep(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  uint32_t perBlock = 0;
  const std::vector<uint8_t> block = bench::makePacketStream(length, kQueueBlock, &perBlock);
  SendCounter counter;
  startProtocol(&counter);
  for (auto _ : state) {
    hostQueueBytes(block.data(), static_cast<uint32_t>(block.size()));
    while (hostBytesAvailable() > 0) protocolStep();
  }
  stopProtocol();
  if (counter.packets != perBlock * static_cast<uint64_t>(state.iterations()) ||
      counter.bytes != counter.packets * wire::kReplyLength) {
    state.SkipWithError("not every packet was answered with one refusal");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.SetItemsProcessed(static_cast<int64_t>(counter.packets));
}
BENCHMARK(BM_protocolStep)->Apply(packetSizes);

// The whole receive path of the worker thread in one thread: 3000-byte
// blocks into a locked 10000-byte ring (the receive thread's share), the
// loop's transfer into the host byte queue, then protocolStep until the
// queue is empty. The caller runs at level 3, as the worker thread does.
void BM_receivePath(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  constexpr int32_t kReceiveBlock = 3000;
  constexpr int32_t kReceiveCapacity = 10000;
  uint32_t perBlock = 0;
  const std::vector<uint8_t> block = bench::makePacketStream(length, kReceiveBlock, &perBlock);
  GPriorityMutex lock(3, "");
  GCircularBuffer ring(kReceiveCapacity);
  ring.SetMutex(&lock);
  SetCurrentThreadLevel(3);
  std::vector<uint8_t> transfer(kReceiveCapacity);
  SendCounter counter;
  startProtocol(&counter);
  for (auto _ : state) {
    ring.Write(block.data(), static_cast<int32_t>(block.size()));
    const int32_t moved = ring.Read(transfer.data(), kReceiveCapacity);
    hostQueueBytes(transfer.data(), static_cast<uint32_t>(moved));
    while (hostBytesAvailable() > 0) protocolStep();
  }
  stopProtocol();
  SetCurrentThreadLevel(1);
  if (counter.packets != perBlock * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every packet was answered");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.SetItemsProcessed(static_cast<int64_t>(counter.packets));
}
BENCHMARK(BM_receivePath)->Apply(packetSizes);

}  // namespace

BENCHMARK_MAIN();
