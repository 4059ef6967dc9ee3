// Keeping values that different threads write apart in memory. Cores share
// memory in blocks (cache lines) of kCacheLineBytes: two counters in one
// block, each written per packet by another thread, make every write wait
// for the block to come back from the other core.
#pragma once

#include <cstddef>

constexpr std::size_t kCacheLineBytes = 64;

// A value alone in its cache line(s).
template <typename T>
struct alignas(kCacheLineBytes) GOwnCacheLine {
  T value{};
};
