// Byte rings against memcpy of the same sizes, in bytes per second.
//
// memcpy/N is the yardstick; every ring figure is read as a ratio to it.
// The GCircularBuffer figures take the buffer's GPriorityMutex exactly as the
// system does: the caller at level 3 (the worker and drain threads, so the
// lock raises nothing) and, as a second figure, at level 1 (a device library
// thread sending DAQX data, so every Lock and Unlock changes its priority).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "framework/gcircularbuffer.h"
#include "framework/gthread.h"

namespace {

constexpr int32_t kHostQueueStorage = 10000;   // the host byte queue (holds 9999)
constexpr int32_t kWriteBufferCapacity = 50000;  // a device's write buffer
constexpr int32_t kLockLevel = 3;
constexpr int32_t kBufferLockTimeoutMs = 2000;

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {7, 16, 64, 253, 3000, 10000}) b->Arg(n);
}

void smallSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {7, 16, 64, 253}) b->Arg(n);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

void BM_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = pattern(n);
  std::vector<uint8_t> destination(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(destination.data(), source.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_memcpy)->Apply(sizes);

// Put into the host byte queue with a consumer that keeps up (the framer
// takes everything between two transfers), so the write index runs round the
// ring and the byte-loop path at the wrap is included in its share.
void BM_ByteQueue_Put(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> source = pattern(static_cast<size_t>(n));
  std::vector<uint8_t> storage(kHostQueueStorage);
  ByteQueue queue;
  ByteQueue_Init(&queue, storage.data(), kHostQueueStorage);
  for (auto _ : state) {
    ByteQueue_Put(&queue, source.data(), n);
    queue.readIndex = queue.writeIndex;  // the consumer took it all
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_ByteQueue_Put)->Arg(7)->Arg(64)->Arg(253)->Arg(3000);

// The framer's way out of the host byte queue: one byte per call, n bytes per
// iteration, refilled (outside the timing) when fewer than n are left.
void BM_ByteQueue_GetByte(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> storage(kHostQueueStorage);
  const std::vector<uint8_t> fill = pattern(kHostQueueStorage - 1);
  ByteQueue queue;
  ByteQueue_Init(&queue, storage.data(), kHostQueueStorage);
  uint32_t sum = 0;
  for (auto _ : state) {
    if (ByteQueue_Count(&queue) < n) {
      state.PauseTiming();
      ByteQueue_Put(&queue, fill.data(), kHostQueueStorage - 1 - ByteQueue_Count(&queue));
      state.ResumeTiming();
    }
    for (int32_t i = 0; i < n; ++i) {
      uint8_t byte = 0;
      ByteQueue_GetByte(&queue, &byte);
      sum += byte;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_ByteQueue_GetByte)->Arg(64)->Arg(253)->Arg(3000);

// A locked ring of the write buffer's capacity, the caller at callerLevel.
struct LockedRing {
  explicit LockedRing(int32_t callerLevel)
      : mutex(kLockLevel, ""), ring(kWriteBufferCapacity) {
    ring.SetMutex(&mutex);
    SetCurrentThreadLevel(callerLevel);
  }
  ~LockedRing() { SetCurrentThreadLevel(1); }
  GPriorityMutex mutex;
  GCircularBuffer ring;
};

void ringWrite(benchmark::State& state, int32_t callerLevel) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> source = pattern(static_cast<size_t>(n));
  LockedRing locked(callerLevel);
  int32_t held = 0;
  bool ok = true;
  for (auto _ : state) {
    if (held + n > kWriteBufferCapacity) {
      // Emptied outside the timing: the figure is the copy in, not overflow.
      state.PauseTiming();
      locked.ring.Clear();
      held = 0;
      state.ResumeTiming();
    }
    ok &= locked.ring.Write(source.data(), n);
    held += n;
  }
  if (!ok) state.SkipWithError("Write did not take its lock");
  state.SetBytesProcessed(state.iterations() * n);
}

void ringRead(benchmark::State& state, int32_t callerLevel) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> fill = pattern(kWriteBufferCapacity);
  std::vector<uint8_t> destination(static_cast<size_t>(n));
  LockedRing locked(callerLevel);
  int32_t held = 0;
  int64_t moved = 0;
  for (auto _ : state) {
    if (held < n) {
      state.PauseTiming();
      locked.ring.Write(fill.data(), kWriteBufferCapacity - held);
      held = kWriteBufferCapacity;
      state.ResumeTiming();
    }
    const int32_t got = locked.ring.Read(destination.data(), n);
    held -= got;
    moved += got;
  }
  if (moved != state.iterations() * n) state.SkipWithError("Read returned fewer bytes than held");
  state.SetBytesProcessed(moved);
}

void BM_GCircularBuffer_Write(benchmark::State& state) { ringWrite(state, kLockLevel); }
BENCHMARK(BM_GCircularBuffer_Write)->Apply(sizes);

void BM_GCircularBuffer_Read(benchmark::State& state) { ringRead(state, kLockLevel); }
BENCHMARK(BM_GCircularBuffer_Read)->Apply(sizes);

void BM_GCircularBuffer_Write_fromLevel1(benchmark::State& state) { ringWrite(state, 1); }
BENCHMARK(BM_GCircularBuffer_Write_fromLevel1)->Apply(smallSizes);

// The lock alone, for the diagnosis of the small sizes: Lock + Unlock of a
// level-3 GPriorityMutex with no contention.
void BM_GPriorityMutex_LockUnlock(benchmark::State& state) {
  const int32_t callerLevel = static_cast<int32_t>(state.range(0));
  GPriorityMutex mutex(kLockLevel, "");
  SetCurrentThreadLevel(callerLevel);
  bool ok = true;
  for (auto _ : state) {
    int32_t old = 0;
    ok &= mutex.Lock(kBufferLockTimeoutMs, &old);
    ok &= mutex.Unlock(old);
  }
  SetCurrentThreadLevel(1);
  if (!ok) state.SkipWithError("lock failed");
}
BENCHMARK(BM_GPriorityMutex_LockUnlock)->ArgName("callerLevel")->Arg(3)->Arg(1);

// The floor under the figure above: the same kind of OS mutex (recursive,
// robust, a 2000 ms monotonic deadline) taken and given back directly, with
// nothing else around it.
void BM_pthreadRobustMutex_LockUnlock(benchmark::State& state) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  bool ok = true;
  for (auto _ : state) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kBufferLockTimeoutMs / 1000;
    ok &= pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline) == 0;
    ok &= pthread_mutex_unlock(&mutex) == 0;
  }
  pthread_mutex_destroy(&mutex);
  if (!ok) state.SkipWithError("lock failed");
}
BENCHMARK(BM_pthreadRobustMutex_LockUnlock);

}  // namespace
