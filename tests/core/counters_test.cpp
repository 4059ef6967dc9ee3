// The counters: totals added from many threads at once, the counts since the
// host beginning again at each arrival, and the stream slots.
#include "record/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/bridgestatus.h"

namespace {

const CounterStream* findStream(const std::vector<CounterStream>& streams, uint32_t handle) {
  for (const CounterStream& stream : streams) {
    if (stream.handle == handle) {
      return &stream;
    }
  }
  return nullptr;
}

TEST(Counters, AddsFromManyThreadsLoseNothing) {
  const uint64_t before = counterTotals()[Counter::kHostBytesIn];
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < kAdds; ++n) {
        counterAdd(Counter::kHostBytesIn, 3);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counterTotals()[Counter::kHostBytesIn] - before, 3u * kThreads * kAdds);
}

TEST(Counters, SinceHostBeginsAgainAtEachArrival) {
  counterHostArrived("192.0.2.7", 40001);
  counterAdd(Counter::kInits);
  counterAdd(Counter::kHostPacketsOut, 5);
  EXPECT_EQ(counterSinceHost()[Counter::kInits], 1u);
  EXPECT_EQ(counterSinceHost()[Counter::kHostPacketsOut], 5u);
  const uint64_t served = counterHost().served;
  counterHostDeparted();
  EXPECT_FALSE(counterHost().connected);
  EXPECT_EQ(counterHost().address, "192.0.2.7");  // the last host is still named

  counterHostArrived("2001:db8::1", 40002);
  EXPECT_EQ(counterSinceHost()[Counter::kInits], 0u);
  EXPECT_EQ(counterSinceHost()[Counter::kHostPacketsOut], 0u);
  counterAdd(Counter::kInits);
  EXPECT_EQ(counterSinceHost()[Counter::kInits], 1u);
  EXPECT_GE(counterTotals()[Counter::kInits], 2u);
  const CounterHost host = counterHost();
  EXPECT_TRUE(host.connected);
  EXPECT_EQ(host.address, "2001:db8::1");
  EXPECT_EQ(host.port, 40002);
  EXPECT_EQ(host.served, served + 1);
  EXPECT_GT(host.connectedSince, 0);

  const uint64_t refused = host.refused;
  counterHostRefused();
  EXPECT_EQ(counterHost().refused, refused + 1);
  counterHostDeparted();
}

TEST(Counters, StreamsAreCountedApartAndFreedAtClose) {
  counterStreamOpened(0x101, true, 10, "DAQX one");
  counterStreamOpened(0x202, false, 3, "Three");
  counterStreamWritten(0x101, 7, false);
  counterStreamWritten(0x101, 9, true);  // refused: no bytes
  counterStreamRead(0x101, 11);
  counterStreamRead(0x202, 8);
  counterStreamRead(0x202, 8);

  std::vector<CounterStream> streams = counterStreams();
  const CounterStream* daqx = findStream(streams, 0x101);
  const CounterStream* child = findStream(streams, 0x202);
  ASSERT_NE(daqx, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(daqx->daqx);
  EXPECT_EQ(daqx->name, "DAQX one");
  EXPECT_EQ(daqx->deviceType, 10);
  EXPECT_EQ(daqx->bytesWritten, 7u);
  EXPECT_EQ(daqx->writes, 1u);
  EXPECT_EQ(daqx->bytesRead, 11u);
  EXPECT_EQ(daqx->reads, 1u);
  EXPECT_FALSE(child->daqx);
  EXPECT_EQ(child->bytesRead, 16u);
  EXPECT_EQ(child->reads, 2u);
  EXPECT_EQ(child->writes, 0u);

  counterStreamClosed(0x101);
  streams = counterStreams();
  EXPECT_EQ(findStream(streams, 0x101), nullptr);
  ASSERT_NE(findStream(streams, 0x202), nullptr);

  // A slot freed and taken again begins at 0.
  counterStreamOpened(0x303, false, 4, "Four");
  counterStreamRead(0x303, 8);
  streams = counterStreams();
  const CounterStream* again = findStream(streams, 0x303);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->bytesRead, 8u);
  EXPECT_EQ(again->name, "Four");
  counterStreamClosed(0x202);
  counterStreamClosed(0x303);
  streams = counterStreams();
  EXPECT_EQ(findStream(streams, 0x202), nullptr);
  EXPECT_EQ(findStream(streams, 0x303), nullptr);
}

TEST(Counters, StreamsBeyondTheSlotsCountInTheTotalsOnly) {
  // Other tests of this process may have left streams of theirs open.
  const uint32_t open = static_cast<uint32_t>(counterStreams().size());
  const uint32_t opened = kCounterStreamSlots - open + 2;
  for (uint32_t i = 0; i < opened; ++i) {
    counterStreamOpened(0x1000 + i, false, 2, ("child " + std::to_string(i)).c_str());
  }
  EXPECT_EQ(counterStreams().size(), kCounterStreamSlots);
  const uint32_t beyond = 0x1000 + opened - 1;
  EXPECT_EQ(findStream(counterStreams(), beyond), nullptr);
  const uint64_t before = counterTotals()[Counter::kDeviceBytesRead];
  counterStreamRead(beyond, 5);
  EXPECT_EQ(counterTotals()[Counter::kDeviceBytesRead] - before, 5u);
  for (uint32_t i = 0; i < opened; ++i) {
    counterStreamClosed(0x1000 + i);
  }
  EXPECT_EQ(counterStreams().size(), open);
}

// The status is polled while the relay counts and hosts come and go. Each
// snapshot must be one moment's: a figure since the host never above its
// figure since start-up, the difference between the two (the host's base)
// the same in every snapshot naming the same host, and the counts only that
// host added. Host n, once accepted, adds n to two counters, so a snapshot of
// host n shows 0 or n in each (the two adds are apart, and the relay's counts
// are read one by one, so either may show without the other).
TEST(CountersTest, StatusSnapshotIsOneMomentsView) {
  constexpr uint16_t kFirstPort = 20000;
  constexpr int kHosts = 3000;
  constexpr int kPolls = 20000;
  std::atomic<bool> done{false};
  std::thread relay([&done] {
    while (!done.load(std::memory_order_relaxed)) {
      counterAdd(Counter::kHostPacketsIn);
      counterAdd(Counter::kHostBytesIn, 25);
    }
  });
  std::thread arrivals([&done] {
    for (int n = 1; n <= kHosts && !done.load(); ++n) {
      counterHostArrived("192.0.2.44", static_cast<uint16_t>(kFirstPort + n));
      counterAdd(Counter::kDroppedReplies, static_cast<uint64_t>(n));
      counterAdd(Counter::kDroppedData, static_cast<uint64_t>(n));
      std::this_thread::yield();
    }
  });
  std::map<uint16_t, uint64_t> baseOfHost;  // since start minus since host, per port
  int failures = 0;
  for (int poll = 0; poll < kPolls && failures < 5; ++poll) {
    const BridgeStatus status = mgrStatusSnapshot();
    for (size_t i = 0; i < kCounterCount; ++i) {
      if (status.sinceHost.value[i] > status.sinceStart.value[i]) {
        ++failures;
        ADD_FAILURE() << "counter " << i << ": since the host " << status.sinceHost.value[i]
                      << " > since start-up " << status.sinceStart.value[i];
      }
    }
    if (status.host.address != "192.0.2.44" || status.host.port <= kFirstPort) {
      continue;  // before the first arrival of this test
    }
    const uint64_t n = status.host.port - kFirstPort;
    const uint64_t replies = status.sinceHost[Counter::kDroppedReplies];
    const uint64_t data = status.sinceHost[Counter::kDroppedData];
    if ((replies != 0 && replies != n) || (data != 0 && data != n)) {
      ++failures;
      ADD_FAILURE() << "host " << n << " shown with counts " << replies << ", " << data;
    }
    const uint64_t base = status.sinceStart[Counter::kHostPacketsIn] -
                          status.sinceHost[Counter::kHostPacketsIn];
    const auto known = baseOfHost.emplace(status.host.port, base).first;
    if (known->second != base) {
      ++failures;
      ADD_FAILURE() << "host " << n << ": its packets counted from " << base << " and from "
                    << known->second;
    }
  }
  done.store(true);
  relay.join();
  arrivals.join();
  counterHostDeparted();
  EXPECT_EQ(failures, 0);
}

}  // namespace
