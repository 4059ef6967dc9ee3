// The host connection on a real port of each test's own: listening, the receive
// buffer and host byte queue, sending from several threads, closing while
// others send, the test seams and the dumps.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostlink/hostconnection.h"
#include "hostlink/hostoptions.h"
#include "hostlink/managerstate.h"
#include "devices/devices_support.h"
#include "framework/gcircularbuffer.h"
#include "framework/gportref.h"
#include "framework/gserversocketdevice.h"
#include "framework/gutils.h"

namespace {

using devtest::ConnectLoopback;
using devtest::ConnectServedHost;
using devtest::HostAttached;
using devtest::Pattern;
using devtest::WaitFor;

uint16_t hostPort = 0;  // each test's own free port, set by SetUp
constexpr int kWaitMs = 5000;

// Drains the host byte queue.
std::vector<uint8_t> TakeQueue() {
  std::vector<uint8_t> out;
  while (hostBytesAvailable() > 0) {
    out.push_back(hostReadByte());
  }
  return out;
}

// Reads the host's socket until at least count bytes came or kWaitMs
// passed; returns what came.
std::vector<uint8_t> ReceiveAtLeast(int host, size_t count) {
  std::vector<uint8_t> got;
  WaitFor(
      [&] {
        const std::vector<uint8_t> more = devtest::ReceiveBytes(host, 1u << 20, 50);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= count;
      },
      kWaitMs);
  return got;
}

// A receive buffer so small that a host that does not read backs the output
// up quickly.
constexpr int kSmallWindow = 4096;

class HostConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    sharedStateInit();
    // A port of its own: a program serving the default port on this
    // machine never meets the test.
    hostPort = devtest::FreeLoopbackPort();
    ASSERT_NE(hostPort, 0);
    HostOptions options;
    options.port = hostPort;
    hostOptionsSet(options);
  }
  void TearDown() override {
    hostSetSendObserver(nullptr, nullptr);
    hostConnectionClose();
    hostOptionsSet(HostOptions());
  }

  // The device lock's name for the test's port on every IPv4 address.
  static std::string PortLocation() {
    std::string location;
    FormatSocketAddress(0, hostPort, &location);
    return location;
  }

  // Runs the manager loop's transfer until nothing more moves.
  uint32_t Transfer() {
    uint32_t total = 0;
    for (;;) {
      const uint32_t moved = hostTransferReceived(transfer, sizeof transfer);
      if (moved == 0) {
        return total;
      }
      total += moved;
    }
  }

  // Runs the transfer and takes the host byte queue into got until it holds
  // count bytes; false when they did not come within kWaitMs.
  bool TransferInto(std::vector<uint8_t>* got, size_t count) {
    return WaitFor(
        [&] {
          Transfer();
          const std::vector<uint8_t> more = TakeQueue();
          got->insert(got->end(), more.begin(), more.end());
          return got->size() >= count;
        },
        kWaitMs);
  }

  uint8_t transfer[10000];
};

TEST_F(HostConnectionTest, ClosedConnectionRefusesEverything) {
  EXPECT_FALSE(hostConnectionIsOpen());
  EXPECT_FALSE(hostConnectionIsReady());
  EXPECT_TRUE(hostConnectionClearOutput());
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(hostSend(bytes, 3), 0);
  EXPECT_EQ(hostSendByte(9), 0);
  EXPECT_EQ(hostTransferReceived(transfer, sizeof transfer), 0u);
  hostConnectionClose();  // closing what is not open is harmless
}

TEST_F(HostConnectionTest, HostBytesReachTheHostByteQueue) {
  ASSERT_TRUE(hostConnectionOpen());
  EXPECT_TRUE(hostConnectionIsOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(host, 0);

  const std::vector<uint8_t> data = Pattern(5000, 9);
  ASSERT_TRUE(devtest::SendAll(host, data.data(), data.size()));
  std::vector<uint8_t> got;
  ASSERT_TRUE(TransferInto(&got, data.size()));
  EXPECT_EQ(got, data);

  close(host);
  // No manager loop runs here: stand for it, which has handled everything
  // the host sent, so the departure need not wait out its bound.
  ASSERT_TRUE(WaitFor(hostInputEndPending, kWaitMs));
  hostInputHandled();
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  EXPECT_TRUE(hostConnectionIsOpen());  // hosts come and go; the server stays open
  uint32_t count = 0;
  hostAttachedGet(&count);
  hostConnectionHandOver(count);

  const int next = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(hostConnectionIsOpen());
  close(next);
}

// A host that sends and leaves at once, with the next host already waiting:
// the next host is served only after the hand-over, and only its own bytes
// reach the host byte queue; the old host's unsent output never reaches it.
TEST_F(HostConnectionTest, NextHostIsServedOnlyAfterTheHandOverAndMeetsNothingOld) {
  ASSERT_TRUE(hostConnectionOpen());
  const int first = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(first, 0);
  const std::vector<uint8_t> old = Pattern(3000, 1);
  ASSERT_TRUE(devtest::SendAll(first, old.data(), old.size()));
  // Output for the first host that it will never read: queued, not sent.
  const uint8_t reply[7] = {0x98, 7, 1, 0, 0x1a, 0, 0};
  close(first);
  const int next = ConnectLoopback(hostPort, kWaitMs);  // waits in the backlog
  ASSERT_GE(next, 0);
  const std::vector<uint8_t> fresh = Pattern(100, 77);
  ASSERT_TRUE(devtest::SendAll(next, fresh.data(), fresh.size()));

  // No manager loop runs here: stand for it, which has handled everything
  // the leaving host sent once it says so.
  ASSERT_TRUE(WaitFor(hostInputEndPending, kWaitMs));
  hostInputHandled();
  uint32_t count = 0;
  ASSERT_TRUE(WaitFor([&] { return !hostAttachedGet(&count) && count == 2; }, kWaitMs));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(hostSend(reply, 7), 7);  // 1400 bytes the drain may be sending
  }
  // However long it waits, the next host stays in the backlog.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t stillCount = 0;
  EXPECT_FALSE(hostAttachedGet(&stillCount));
  EXPECT_EQ(stillCount, 2u);

  hostConnectionHandOver(count);
  EXPECT_EQ(hostBytesAvailable(), 0u);
  ASSERT_TRUE(WaitFor(HostAttached, kWaitMs));
  std::vector<uint8_t> got;
  ASSERT_TRUE(TransferInto(&got, fresh.size()));
  EXPECT_EQ(got, fresh);
  // Nothing queued before the hand-over arrives at the next host.
  EXPECT_TRUE(devtest::ReceiveBytes(next, 1, 300).empty());
  close(next);
}

// A stalled loop holds the host back instead of losing its bytes: the
// receive thread reads only what the receive buffer has room for, the rest
// waits in the socket, and every byte reaches the host byte queue in order as
// the loop makes room.
TEST_F(HostConnectionTest, StalledLoopHoldsTheHostBackAndLosesNothing) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(host, 0);
  const std::vector<uint8_t> data = Pattern(30000, 0);  // three receive buffers' worth
  ASSERT_TRUE(devtest::SendAll(host, data.data(), data.size()));
  // Nothing is moved yet: the receive buffer fills to its capacity and stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(Transfer(), 9999u);  // the queue takes 9999 of the oldest bytes
  std::vector<uint8_t> got = TakeQueue();
  ASSERT_EQ(got.size(), 9999u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  ASSERT_TRUE(TransferInto(&got, data.size()));
  EXPECT_EQ(got, data);
  close(host);
}

TEST_F(HostConnectionTest, SendAcceptsBytesWithoutAHostAndRefusesAfterClose) {
  ASSERT_TRUE(hostConnectionOpen());
  const uint8_t packet[7] = {0x98, 7, 0, 0, 1, 2, 3};
  EXPECT_EQ(hostSend(packet, 0), 0);
  EXPECT_EQ(hostSend(packet, 7), 7);
  EXPECT_EQ(hostSendByte(0x42), 1);
  hostConnectionClose();
  EXPECT_FALSE(hostConnectionIsOpen());
  EXPECT_EQ(hostSend(packet, 7), 0);
}

TEST_F(HostConnectionTest, PortInUseFailsAndCloseCleansUp) {
  const int other = devtest::ListenOn(hostPort);
  ASSERT_GE(other, 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hostConnectionOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(hostConnectionIsOpen());
  const size_t bindAt = err.find("\n bind() failed: Address already in use.\n");
  const size_t closingAt = err.find("\n CLOSING SOCKET:");
  const size_t errorAt = err.find("Error opening device with id " + PortLocation() + "\n");
  ASSERT_NE(bindAt, std::string::npos) << err;
  ASSERT_NE(closingAt, std::string::npos) << err;
  ASSERT_NE(errorAt, std::string::npos) << err;
  EXPECT_LT(bindAt, closingAt);
  EXPECT_LT(closingAt, errorAt);
  EXPECT_EQ(hostConnectionOpenProblem(),
            "cannot listen on 0.0.0.0 port " + std::to_string(hostPort) +
                ": Address already in use. Another program serves that port: stop it, or give "
                "this one another port with --port.");

  const uint8_t byte = 1;
  EXPECT_EQ(hostSend(&byte, 1), 0);  // a device that did not open takes nothing
  hostConnectionClose();
  EXPECT_FALSE(hostConnectionIsOpen());
  close(other);
}

// The port's device lock held elsewhere: the server device cannot open, and
// the connection must say so rather than report a server that never listens.
TEST_F(HostConnectionTest, PortLockHeldElsewhereFailsToOpen) {
  std::promise<bool> holding;
  std::promise<void> done;
  std::thread holder([&] {
    GPortRef port(5, PortLocation(), PortLocation(), 0, 0, nullptr, 0);
    GServerSocketDevice device(&port);  // takes "DeviceMutexIPAddr=0.0.0.0;Port=<port>"
    holding.set_value(true);
    done.get_future().wait();
  });
  ASSERT_TRUE(holding.get_future().get());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hostConnectionOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: gdeviceio("), std::string::npos) << err;
  EXPECT_FALSE(hostConnectionIsOpen());
  EXPECT_EQ(ConnectLoopback(hostPort, 100), -1);
  // Held by this very process: no pid to name.
  EXPECT_EQ(hostConnectionOpenProblem(),
            "port " + std::to_string(hostPort) + " is in use by another program, which holds " +
                "its device lock DeviceMutex" + PortLocation() +
                ": stop it, or give this one another port with --port.");
  hostConnectionClose();
  done.set_value();
  holder.join();
}

// Held by another process: the line names its pid. A lock of another port
// (or address) is no hindrance.
TEST_F(HostConnectionTest, PortLockOfAnotherProcessIsNamedWithItsPid) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);  // the parent's close is then the end of the pipe
    GPortRef port(5, PortLocation(), PortLocation(), 0, 0, nullptr, 0);
    GServerSocketDevice device(&port);
    const char held = device.OwnsDevice() ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    char wait = 0;
    (void)!read(release[0], &wait, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hostConnectionOpen());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hostConnectionOpenProblem(),
            "port " + std::to_string(hostPort) + " is in use by another process (pid " +
                std::to_string(child) + "), which holds its device lock DeviceMutex" +
                PortLocation() + ": stop it, or give this one another port with --port.");
  hostConnectionClose();

  HostOptions other;  // another port: its own lock
  other.port = devtest::FreeLoopbackPort();
  hostOptionsSet(other);
  EXPECT_TRUE(hostConnectionOpen());
  EXPECT_EQ(hostConnectionOpenProblem(), "");
  EXPECT_EQ(hostConnectionListeningText(), "0.0.0.0:" + std::to_string(other.port));
  hostConnectionClose();

  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
}

TEST_F(HostConnectionTest, ClearOutputDiscardsUnsentRepliesAndSendingGoesOn) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs, kSmallWindow);
  ASSERT_GE(host, 0);

  // The host does not read until the output has been cleared: its socket
  // fills and the rest waits in the write buffer, where ClearOutput finds it.
  // A refused packet alone does not show that: a drain slower than this loop
  // fills the buffer while the socket still takes bytes. The buffer stays
  // full only once the socket is full, so refusals in a row are awaited.
  const std::vector<uint8_t> filler(255, 0x33);
  int queued = 0;
  int refusedInARow = 0;
  while (queued < 100000 && refusedInARow < 20) {
    if (hostSend(filler.data(), 255) == 255) {
      ++queued;
      refusedInARow = 0;
    } else {
      ++refusedInARow;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(hostConnectionClearOutput());
  const uint8_t marker[7] = {0x98, 7, 1, 0, 0xC0, 0xFF, 0xEE};
  ASSERT_EQ(hostSend(marker, 7), 7);

  std::vector<uint8_t> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<uint8_t> more = devtest::ReceiveBytes(host, 1u << 20, 50);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 7 && std::equal(marker, marker + 7, got.end() - 7);
      },
      kWaitMs));
  const size_t fillerReceived = got.size() - sizeof marker;
  EXPECT_LT(fillerReceived, static_cast<size_t>(queued) * 255u);  // some filler never left
  close(host);
}

// A host that reads nothing: stream data fills the write buffer only up to
// the reply reserve, so replies still go in after the data is refused; both
// kinds are dropped whole and counted apart, and a reply is dropped only once
// the reserve is used up too. When the host reads, every reply queued
// arrives whole, after the data.
TEST_F(HostConnectionTest, ReplyReserveKeepsRepliesWhileDataIsDropped) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs, kSmallWindow);
  ASSERT_GE(host, 0);
  const uint64_t dataDroppedBefore = hostDroppedData();
  const uint64_t repliesDroppedBefore = hostDroppedReplies();

  const std::vector<uint8_t> data(250, 0x44);
  int dataQueued = 0;
  int refusedInARow = 0;
  uint64_t dataRefused = 0;
  while (dataQueued < 100000 && refusedInARow < 20) {
    if (hostSendData(data.data(), 250) == 250) {
      ++dataQueued;
      refusedInARow = 0;
    } else {
      ++refusedInARow;
      ++dataRefused;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(refusedInARow, 20);
  EXPECT_EQ(hostDroppedData() - dataDroppedBefore, dataRefused);

  // Replies take the reserve: 7-byte replies numbered 0, 1, ... until one is
  // refused, which can only happen once the reserve is full.
  int repliesQueued = 0;
  for (;;) {
    const uint8_t number = static_cast<uint8_t>(repliesQueued);
    const uint8_t reply[7] = {0x98, 7, number, 0, 0x05, number, 0};
    if (hostSend(reply, 7) != 7) {
      break;
    }
    ++repliesQueued;
    ASSERT_LT(repliesQueued, 100000);
  }
  EXPECT_GE(repliesQueued, kHostReplyReserve / 7 - 1);
  EXPECT_EQ(hostDroppedReplies() - repliesDroppedBefore, 1u);
  EXPECT_EQ(hostSendData(data.data(), 250), 0);  // data still refused
  EXPECT_EQ(hostDroppedData() - dataDroppedBefore, dataRefused + 1);

  // Everything queued arrives: the data packets, then each reply in order.
  const size_t expected = static_cast<size_t>(dataQueued) * 250u +
                          static_cast<size_t>(repliesQueued) * 7u;
  const std::vector<uint8_t> got = ReceiveAtLeast(host, expected);
  ASSERT_EQ(got.size(), expected);
  for (int i = 0; i < dataQueued; ++i) {
    ASSERT_EQ(got[static_cast<size_t>(i) * 250u], 0x44) << i;
  }
  const size_t repliesAt = static_cast<size_t>(dataQueued) * 250u;
  for (int i = 0; i < repliesQueued; ++i) {
    const size_t at = repliesAt + static_cast<size_t>(i) * 7u;
    ASSERT_EQ(got[at], 0x98) << i;
    ASSERT_EQ(got[at + 2], static_cast<uint8_t>(i)) << i;
  }
  close(host);
}

// Several senders at once: every packet arrives whole and in each sender's
// order.
TEST_F(HostConnectionTest, ConcurrentSendersKeepEachPacketWhole) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(host, 0);

  constexpr int kSenders = 4;
  constexpr int kPackets = 40;  // 4 x 40 x 255 bytes stays below the 50000-byte buffer
  constexpr int kSize = 255;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &refused] {
      for (int p = 0; p < kPackets; ++p) {
        uint8_t packet[kSize];
        packet[0] = static_cast<uint8_t>(s);
        packet[1] = static_cast<uint8_t>(p);
        for (int i = 2; i < kSize; ++i) {
          packet[i] = static_cast<uint8_t>(s * 37 + p + i);
        }
        if (hostSend(packet, kSize) != kSize) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(refused.load(), 0);

  const size_t expected = static_cast<size_t>(kSenders) * kPackets * kSize;
  const std::vector<uint8_t> got = devtest::ReceiveBytes(host, expected, kWaitMs);
  ASSERT_EQ(got.size(), expected);
  std::map<int, int> nextOf;
  for (size_t at = 0; at < got.size(); at += kSize) {
    const int s = got[at];
    const int p = got[at + 1];
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(p, nextOf[s]++) << "sender " << s;
    for (int i = 2; i < kSize; ++i) {
      ASSERT_EQ(got[at + i], static_cast<uint8_t>(s * 37 + p + i)) << "packet cut at " << at;
    }
  }
  close(host);
}

// Senders on other threads while the worker closes: no send may reach a
// device being destroyed; afterwards every send is refused.
TEST_F(HostConnectionTest, SendRacingCloseIsSafe) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs);
  ASSERT_GE(host, 0);

  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> acceptedAfterClose{0};
  std::atomic<int> sendsBeforeClose{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&] {
      const uint8_t packet[16] = {0x40, 16};
      while (!stop.load()) {
        const bool wasClosed = closed.load();
        const uint8_t accepted = hostSend(packet, sizeof packet);
        if (wasClosed && accepted != 0) {
          acceptedAfterClose.fetch_add(1);
        }
        if (!wasClosed) {
          sendsBeforeClose.fetch_add(1);
        }
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return sendsBeforeClose.load() > 100; }, kWaitMs));
  hostConnectionClose();
  closed.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(acceptedAfterClose.load(), 0);
  EXPECT_FALSE(hostConnectionIsOpen());
  close(host);
}

struct ObservedPackets {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> packets;
};

void Observe(const uint8_t* bytes, uint8_t count, void* context) {
  auto* observed = static_cast<ObservedPackets*>(context);
  std::lock_guard<std::mutex> lock(observed->mutex);
  observed->packets.emplace_back(bytes, bytes + count);
}

TEST_F(HostConnectionTest, SendObserverSeesPacketsWithoutAServer) {
  ObservedPackets observed;
  hostSetSendObserver(&Observe, &observed);
  const uint8_t packet[] = {0x98, 7, 2, 0xA1, 0x70, 0, 0};
  EXPECT_EQ(hostSend(packet, 7), 7);
  EXPECT_EQ(hostSendByte(0x55), 1);
  ASSERT_EQ(observed.packets.size(), 2u);
  EXPECT_EQ(observed.packets[0], std::vector<uint8_t>(packet, packet + 7));
  EXPECT_EQ(observed.packets[1], std::vector<uint8_t>{0x55});

  hostSetSendObserver(nullptr, nullptr);
  EXPECT_EQ(hostSend(packet, 7), 0);  // back to the (absent) server device
  EXPECT_EQ(observed.packets.size(), 2u);
}

// A collecting batch larger than the write buffer, to a host that reads
// nothing until it ends: the data that fits goes out in order, each packet
// whole, the rest is dropped whole and counted, and the replies collected
// after it still take the reserve.
TEST_F(HostConnectionTest, CollectingBatchQueuesInOrderAndDropsWholePackets) {
  ASSERT_TRUE(hostConnectionOpen());
  const int host = ConnectServedHost(hostPort, kWaitMs, kSmallWindow);
  ASSERT_GE(host, 0);
  const uint64_t dataDroppedBefore = hostDroppedData();
  const uint64_t repliesDroppedBefore = hostDroppedReplies();

  constexpr int kDataPackets = 20000;  // 5 MB of 250-byte packets: more than the buffer
  constexpr int kReplies = 100;
  {
    const HostSendBatch batch(HostSendBatch::kCollect);
    uint8_t data[250];
    for (int p = 0; p < kDataPackets; ++p) {
      for (int i = 0; i < 250; ++i) data[i] = static_cast<uint8_t>(p + i);
      data[0] = 0x44;
      data[1] = static_cast<uint8_t>(p);
      data[2] = static_cast<uint8_t>(p >> 8);
      ASSERT_EQ(hostSendData(data, 250), 250);  // collected, decided later
    }
    for (int r = 0; r < kReplies; ++r) {
      const uint8_t reply[7] = {0x98, 7, static_cast<uint8_t>(r), 0, 0x05, 0, 0};
      ASSERT_EQ(hostSend(reply, 7), 7);
    }
  }
  const uint64_t dataDropped = hostDroppedData() - dataDroppedBefore;
  EXPECT_EQ(hostDroppedReplies() - repliesDroppedBefore, 0u);
  ASSERT_GT(dataDropped, 0u);
  ASSERT_LT(dataDropped, static_cast<uint64_t>(kDataPackets));
  const size_t dataQueued = kDataPackets - static_cast<size_t>(dataDropped);

  const size_t expected = dataQueued * 250u + kReplies * 7u;
  const std::vector<uint8_t> got = ReceiveAtLeast(host, expected);
  ASSERT_EQ(got.size(), expected);
  // Nothing is sent before the batch ends, so the packets that fit are the
  // first ones, in order.
  for (size_t p = 0; p < dataQueued; ++p) {
    const uint8_t* packet = got.data() + p * 250u;
    ASSERT_EQ(packet[0], 0x44) << p;
    ASSERT_EQ(packet[1] | (packet[2] << 8), static_cast<int>(p & 0xFFFF)) << p;
    ASSERT_EQ(packet[249], static_cast<uint8_t>(p + 249)) << "packet cut: " << p;
  }
  for (int r = 0; r < kReplies; ++r) {
    const size_t at = dataQueued * 250u + static_cast<size_t>(r) * 7u;
    ASSERT_EQ(got[at], 0x98) << r;
    ASSERT_EQ(got[at + 2], static_cast<uint8_t>(r)) << r;
  }
  close(host);
}

// Collected packets reach the host (here its observer) when the outermost
// batch ends, in order, whatever batches open inside it; another thread's
// packets meanwhile are not held back.
TEST_F(HostConnectionTest, CollectedPacketsGoWhenTheOutermostBatchEnds) {
  ObservedPackets observed;
  hostSetSendObserver(&Observe, &observed);
  const auto observedCount = [&] {
    std::lock_guard<std::mutex> lock(observed.mutex);
    return observed.packets.size();
  };
  const uint8_t first[] = {0x98, 7, 1, 0, 0, 0, 0};
  const uint8_t second[] = {0x41, 5, 2, 0, 9};
  const uint8_t third[] = {0x98, 7, 3, 0, 0, 0, 0};
  const uint8_t other[] = {0x60, 4, 7, 0};
  {
    const HostSendBatch outer(HostSendBatch::kCollect);
    EXPECT_EQ(hostSend(first, 7), 7);
    {
      const HostSendBatch inner(HostSendBatch::kCollect);
      EXPECT_EQ(hostSendData(second, 5), 5);
    }
    {
      const HostSendBatch plain;
      EXPECT_EQ(hostSend(third, 7), 7);
    }
    EXPECT_EQ(observedCount(), 0u);
    std::thread([&] { EXPECT_EQ(hostSend(other, 4), 4); }).join();
    EXPECT_EQ(observedCount(), 1u);
  }
  std::lock_guard<std::mutex> lock(observed.mutex);
  const std::vector<std::vector<uint8_t>> want = {
      {other, other + 4}, {first, first + 7}, {second, second + 5}, {third, third + 7}};
  EXPECT_EQ(observed.packets, want);
}

TEST_F(HostConnectionTest, QueueBytesFeedsTheByteQueueBeforeOpen) {
  const uint8_t bytes[] = {0x41, 0x19, 0x00, 0xFF};
  hostQueueBytes(bytes, sizeof bytes);
  EXPECT_EQ(hostBytesAvailable(), 4u);
  EXPECT_EQ(TakeQueue(), std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(hostBytesAvailable(), 0u);

  const std::vector<uint8_t> many = Pattern(10005, 4);  // more than the queue holds
  hostQueueBytes(many.data(), static_cast<uint32_t>(many.size()));
  EXPECT_EQ(hostBytesAvailable(), 9999u);
  const std::vector<uint8_t> kept = TakeQueue();
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), many.end() - 9999));

  hostQueueBytes(bytes, 2);
  ASSERT_TRUE(hostConnectionOpen());  // opening empties the queue
  EXPECT_EQ(hostBytesAvailable(), 0u);
}

TEST(HostReceiveCallbackTest, WritesIntoTheBufferGivenAsContext) {
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(hostReceiveCallback(bytes, 3, nullptr), 0);
  GPriorityMutex lock(3, "");
  GCircularBuffer buffer(10000);
  buffer.SetMutex(&lock);
  EXPECT_EQ(hostReceiveCallback(bytes, 3, &buffer), 3);
  uint8_t out[10] = {};
  EXPECT_EQ(buffer.Read(out, 10), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bytes, bytes + 3));
}

struct DumpRow {
  const char* name;
  bool input;
  std::vector<uint8_t> bytes;
  const char* label;
  const char* expected;
};

void PrintTo(const DumpRow& row, std::ostream* os) { *os << row.name; }

class HostDumpTest : public testing::TestWithParam<DumpRow> {};

TEST_P(HostDumpTest, PrintsTheLabelLineAndEveryByte) {
  const DumpRow& row = GetParam();
  testing::internal::CaptureStdout();
  const int16_t count = static_cast<int16_t>(row.bytes.size());
  if (row.input) {
    hostDumpInput(row.bytes.data(), count, row.label);
  } else {
    hostDumpOutput(row.bytes.data(), count, row.label);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, HostDumpTest,
    testing::Values(
        DumpRow{"Init", true, {0x41, 0x19}, "INIT", "Input from Host - INIT: 41 19\n"},
        DumpRow{"Empty", true, {}, "PRE_INIT", "Input from Host - PRE_INIT:\n"},
        DumpRow{"Extremes", true, {0x00, 0xFF, 0x0A}, "BAD CHECKSUM",
                "Input from Host - BAD CHECKSUM: 00 ff 0a\n"},
        DumpRow{"PercentInLabel", true, {0x25}, "100%s", "Input from Host - 100%s: 25\n"},
        DumpRow{"Output", false, {0x98, 0x07}, "IGNORED", "Output to Host - IGNORED: 98 07\n"}),
    [](const testing::TestParamInfo<DumpRow>& info) { return std::string(info.param.name); });

// A notice printed on a library thread while the worker prints dumps never
// lands inside a dump line: each line reaches standard output in one write.
TEST(ConsoleLinesTest, DumpsAndNoticesFromTwoThreadsStayWhole) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
  close(pipeFds[1]);
  std::string captured;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
      captured.append(chunk, static_cast<size_t>(n));
    }
  });

  std::vector<uint8_t> packet(253);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  constexpr int kLines = 500;
  std::thread dumps([&] {
    for (int i = 0; i < kLines; ++i) hostDumpInput(packet.data(), 253, "BAD CHECKSUM");
  });
  std::thread notices([] {
    for (int i = 0; i < kLines; ++i) ConsolePrintf("Drell Init Response \n");
  });
  dumps.join();
  notices.join();
  ASSERT_EQ(dup2(savedStdout, STDOUT_FILENO), STDOUT_FILENO);  // the pipe's last writer goes
  close(savedStdout);
  reader.join();
  close(pipeFds[0]);

  std::string dumpLine = "Input from Host - BAD CHECKSUM:";
  for (const uint8_t byte : packet) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte);
    dumpLine += hex;
  }
  int dumpCount = 0;
  int noticeCount = 0;
  size_t from = 0;
  for (size_t end; (end = captured.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = captured.substr(from, end - from);
    if (line == dumpLine) {
      ++dumpCount;
    } else if (line == "Drell Init Response ") {
      ++noticeCount;
    } else {
      ADD_FAILURE() << "a line that is neither: " << line.substr(0, 120);
      break;
    }
  }
  EXPECT_EQ(from, captured.size());
  EXPECT_EQ(dumpCount, kLines);
  EXPECT_EQ(noticeCount, kLines);
}

TEST(ConsoleLinesTest, QuietWritesNoDumpOrNotice) {
  ConsoleSetQuiet(true);
  testing::internal::CaptureStdout();
  const uint8_t bytes[] = {0x41, 0x19};
  hostDumpInput(bytes, 2, "INIT");
  hostDumpOutput(bytes, 2, "IGNORED");
  ConsolePrintf("Drell Init Response \n");
  const std::string out = testing::internal::GetCapturedStdout();
  ConsoleSetQuiet(false);
  EXPECT_EQ(out, "");
}

}  // namespace
