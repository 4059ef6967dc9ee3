// GServerSocketDevice over real loopback sockets: accepting one host at a
// time, receive blocks, the trace sequence, closing with and without a host,
// and sending through the write buffer.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostlink/hostobserver.h"
#include "hostlink/managerstate.h"
#include "devices/devices_support.h"
#include "framework/gipaddress.h"
#include "framework/gserversocketdevice.h"

namespace {

using devtest::ConnectLoopback;
using devtest::ConnectServedHost;
using devtest::HostAttached;
using devtest::Pattern;
using devtest::ReadRecorder;
using devtest::WaitFor;

constexpr int kWaitMs = 5000;

uint32_t AttachChanges() {
  uint32_t count = 0;
  hostAttachedGet(&count);
  return count;
}

// Expects each needle in text, each after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t from = 0;
  for (const std::string& needle : needles) {
    const size_t at = text.find(needle, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: [" << needle << "] in\n" << text;
    from = at + needle.size();
  }
}

class ServerSocketDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    sharedStateInit();
    port = devtest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ref = devtest::TestPortRef(port, "server");
  }

  // A device configured as the host connection configures it.
  std::unique_ptr<GServerSocketDevice> MakeDevice(bool buffered) {
    auto device = std::make_unique<GServerSocketDevice>(&ref);
    device->SetReadCallback(&ReadRecorder::Callback, &recorder);
    device->SetPriorityLevel(3);
    device->SetBufferedWrite(buffered);
    device->SetObserver(hostServerObserver());
    return device;
  }

  uint16_t port = 0;
  GPortRef ref;
  ReadRecorder recorder;
};

struct PortListRow {
  int32_t portType;
  size_t entries;
};

void PrintTo(const PortListRow& row, std::ostream* os) { *os << "type " << row.portType; }

class PortListTest : public testing::TestWithParam<PortListRow> {};

TEST_P(PortListTest, OnlyTheSocketTypeHasAPort) {
  const std::vector<GPortRef> ports = GServerSocketDevice::ListAvailablePorts(GetParam().portType);
  ASSERT_EQ(ports.size(), GetParam().entries);
  if (!ports.empty()) {
    EXPECT_EQ(ports[0].GetPortType(), 5);
    EXPECT_EQ(ports[0].GetPort(), 38144);
    EXPECT_EQ(ports[0].GetIPAddr(), 0u);
    EXPECT_EQ(ports[0].GetLocation(), "IPAddr=0.0.0.0;Port=0");
    EXPECT_EQ(ports[0].GetDisplayName(), "IPAddr=0.0.0.0;Port=0");
    EXPECT_EQ(ports[0].GetAddressText(), "IPAddr=0.0.0.0;Port=9500");
  }
}

INSTANTIATE_TEST_SUITE_P(Types, PortListTest,
                         testing::Values(PortListRow{5, 1}, PortListRow{-1, 0}, PortListRow{0, 0},
                                         PortListRow{4, 0}, PortListRow{6, 0}));

TEST_F(ServerSocketDeviceTest, OpenWithoutCallbackFailsWithoutSocketTraces) {
  GServerSocketDevice device(&ref);
  testing::internal::CaptureStderr();
  EXPECT_EQ(device.Open(&ref), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(err.find("socket function call failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("bind() failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("CLOSING SOCKET"), std::string::npos) << err;
  EXPECT_NE(err.find("Error opening device with id " + ref.GetDisplayName() + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ConnectLoopback(port, 100), -1);  // nothing listens
}

TEST_F(ServerSocketDeviceTest, HostSends5000BytesAndLeaves) {
  auto device = MakeDevice(true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(device->Open(&ref), 0);
  EXPECT_TRUE(device->IsOpen());
  EXPECT_FALSE(HostAttached());

  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  EXPECT_EQ(AttachChanges(), 1u);
  const uint16_t hostPort = devtest::LocalPort(host);

  const std::vector<uint8_t> data = Pattern(5000, 11);
  ASSERT_TRUE(devtest::SendAll(host, data.data(), data.size()));
  close(host);
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  EXPECT_EQ(AttachChanges(), 2u);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(recorder.Bytes(), data);
  for (const int32_t block : recorder.Blocks()) {
    EXPECT_GT(block, 0);
    EXPECT_LE(block, 3000);
  }
  ExpectInOrder(err, {"\n accept() succeeded. Opening client socket with id ",
                      " for host 127.0.0.1:" + std::to_string(hostPort) + ".\n",
                      "\n Remote host closed socket.\n", "Closed client socket with id ", " \n"});
  EXPECT_TRUE(device->IsOpen());  // hosts come and go; the device stays open
}

TEST_F(ServerSocketDeviceTest, SecondHostIsServedOnlyAfterTheFirstLeaves) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  testing::internal::CaptureStderr();
  const int first = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(first, 0);

  const int second = ConnectLoopback(port, kWaitMs);  // completes in the backlog
  ASSERT_GE(second, 0);
  const std::string secondEndpoint = "127.0.0.1:" + std::to_string(devtest::LocalPort(second));
  const uint8_t fromSecond[] = {0xB2, 0xB2, 0xB2};
  ASSERT_TRUE(devtest::SendAll(second, fromSecond, sizeof fromSecond));
  const uint8_t fromFirst[] = {0xA1};
  ASSERT_TRUE(devtest::SendAll(first, fromFirst, sizeof fromFirst));
  ASSERT_TRUE(WaitFor([&] { return recorder.Total() >= 1; }, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.Bytes(), (std::vector<uint8_t>{0xA1}));  // the second still waits

  close(first);
  ASSERT_TRUE(WaitFor([&] { return recorder.Total() >= 4; }, kWaitMs));
  EXPECT_EQ(recorder.Bytes(), (std::vector<uint8_t>{0xA1, 0xB2, 0xB2, 0xB2}));
  EXPECT_TRUE(HostAttached());
  EXPECT_EQ(AttachChanges(), 3u);  // true, false, true
  close(second);
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  // Named once while it waited, then accepted once the first had left.
  const std::string waiting =
      "\n Host " + secondEndpoint + " is waiting: another host is being served.\n";
  ExpectInOrder(err, {"Opening client socket with id ", waiting, "Remote host closed socket.",
                      "Opening client socket with id ", " for host " + secondEndpoint + ".\n"});
  EXPECT_EQ(err.find(waiting, err.find(waiting) + 1), std::string::npos) << err;
}

TEST_F(ServerSocketDeviceTest, PortInUseFailsToOpenWithItsTraces) {
  const int other = devtest::ListenOn(port);
  ASSERT_GE(other, 0);
  auto device = MakeDevice(true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(device->Open(&ref), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  close(other);

  EXPECT_FALSE(device->IsOpen());
  ExpectInOrder(err, {"\n bind() failed: Address already in use.\n", "\n CLOSING SOCKET:",
                      "Error opening device with id " + ref.GetDisplayName() + "\n"});
  EXPECT_EQ(err.find("Error closing socket device"), std::string::npos) << err;
  int32_t count = 1;
  const uint8_t byte = 0;
  EXPECT_EQ(device->QueueWrite(&byte, &count), -1);  // nothing was created
}

TEST_F(ServerSocketDeviceTest, CloseWithNoHostEndsTheAcceptAtOnce) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread waits in accept

  // Close returns 0 only when the receive thread ended within its wait.
  testing::internal::CaptureStderr();
  EXPECT_EQ(device->Close(), 0);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(device->IsOpen());
  EXPECT_NE(err.find("\n CLOSING SOCKET:"), std::string::npos) << err;
  // The accept ended because we closed the socket: not a failure worth a line.
  EXPECT_EQ(err.find("accept() failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("Error closing socket device"), std::string::npos) << err;
  EXPECT_EQ(ConnectLoopback(port, 100), -1);
}

TEST_F(ServerSocketDeviceTest, CloseWithASilentConnectedHostEndsTheThread) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(device->Close(), 0);  // 0: the thread ended within the wait
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(device->IsOpen());
  EXPECT_FALSE(HostAttached());
  EXPECT_NE(err.find("Closed client socket with id "), std::string::npos) << err;
  EXPECT_EQ(err.find("Error closing socket device"), std::string::npos) << err;
  EXPECT_EQ(err.find("Remote host closed socket"), std::string::npos) << err;

  // The host sees the end, and what it sends now reaches no one.
  EXPECT_TRUE(devtest::WaitPeerClosed(host, kWaitMs));
  const uint8_t late[] = {1, 2, 3};
  send(host, late, sizeof late, MSG_NOSIGNAL);
  device.reset();  // frees the socket state; the thread must be gone
  close(host);
  EXPECT_EQ(recorder.Calls(), 0);
}

TEST_F(ServerSocketDeviceTest, DestroyingTheOpenDeviceWithAHostClosesEverything) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  const std::vector<uint8_t> out = Pattern(200, 2);
  int32_t count = 200;
  ASSERT_EQ(device->QueueWrite(out.data(), &count), 0);

  const auto start = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(HostAttached());
  EXPECT_TRUE(devtest::WaitPeerClosed(host, kWaitMs));
  close(host);
}

TEST_F(ServerSocketDeviceTest, ReopenAfterCloseBindsTheSamePortAtOnce) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  ASSERT_EQ(device->Close(), 0);  // we close first: the port's connection lingers in TIME_WAIT
  close(host);

  ASSERT_EQ(device->Open(&ref), 0);
  const int again = ConnectLoopback(port, kWaitMs);
  ASSERT_GE(again, 0);
  const uint8_t byte = 0x5A;
  ASSERT_TRUE(devtest::SendAll(again, &byte, 1));
  ASSERT_TRUE(WaitFor([&] { return recorder.Total() == 1; }, kWaitMs));
  close(again);
}

TEST_F(ServerSocketDeviceTest, DrainDeliversQueuedBytesToTheHost) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);

  const std::vector<uint8_t> data = Pattern(25000, 5);
  for (size_t at = 0; at < data.size(); at += 250) {
    int32_t count = 250;
    ASSERT_EQ(device->QueueWrite(data.data() + at, &count), 0);
    EXPECT_EQ(count, 250);
  }
  EXPECT_EQ(devtest::ReceiveBytes(host, data.size(), kWaitMs), data);
  close(host);
}

TEST_F(ServerSocketDeviceTest, QueuedBytesWithoutAHostAreDropped) {
  auto device = MakeDevice(true);
  int32_t count = 3;
  const uint8_t early[] = {1, 2, 3};
  EXPECT_EQ(device->QueueWrite(early, &count), -1);  // before Open

  ASSERT_EQ(device->Open(&ref), 0);
  const int first = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(first, 0);
  close(first);
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));

  const uint8_t orphan[] = {0xEE, 0xEE, 0xEE, 0xEE};
  count = 4;
  EXPECT_EQ(device->QueueWrite(orphan, &count), 0);  // accepted after the host left ...
  EXPECT_EQ(count, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ... and drained to no one

  const int second = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(second, 0);
  const uint8_t fresh[] = {0x11, 0x22};
  count = 2;
  ASSERT_EQ(device->QueueWrite(fresh, &count), 0);
  EXPECT_EQ(devtest::ReceiveBytes(second, 6, 500), (std::vector<uint8_t>{0x11, 0x22}));
  close(second);
}

TEST_F(ServerSocketDeviceTest, UnbufferedWriteNeedsAHost) {
  auto device = MakeDevice(false);
  ASSERT_EQ(device->Open(&ref), 0);
  const uint8_t bytes[] = {7, 8, 9, 10, 11};
  int32_t count = 5;
  EXPECT_EQ(device->Write(bytes, &count), -1);
  EXPECT_EQ(count, 5);  // unchanged with no host

  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  EXPECT_EQ(device->Write(bytes, &count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(devtest::ReceiveBytes(host, 5, kWaitMs), std::vector<uint8_t>(bytes, bytes + 5));
  close(host);
}

// A host that resets its connection while the receive thread is busy in the
// callback, so the thread meets the reset only afterwards.
class ResetHostTest : public ServerSocketDeviceTest {
 protected:
  void ConnectAndResetWhileHeld() {
    device = MakeDevice(false);
    ASSERT_EQ(device->Open(&ref), 0);
    const int host = ConnectServedHost(port, kWaitMs);
    ASSERT_GE(host, 0);
    recorder.HoldInCallback();
    const uint8_t ping = 1;
    ASSERT_TRUE(devtest::SendAll(host, &ping, 1));
    ASSERT_TRUE(recorder.WaitHeld(kWaitMs));
    devtest::CloseWithReset(host);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset arrives
  }

  std::unique_ptr<GServerSocketDevice> device;
};

TEST_F(ResetHostTest, FailedReceiveIsTracedAndTheHostIsDropped) {
  ConnectAndResetWhileHeld();
  testing::internal::CaptureStderr();
  recorder.Release();
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  ExpectInOrder(err, {"\n recv() failed. errno = 104: Connection reset by peer.\n",
                      "Closed client socket with id "});
  EXPECT_TRUE(device->IsOpen());  // and it goes on accepting
  const int next = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(next, 0);
  close(next);
}

// Sends to a host that has gone must fail, never kill the process with
// SIGPIPE.
TEST_F(ResetHostTest, SendingToAVanishedHostFailsQuietly) {
  ConnectAndResetWhileHeld();
  int failures = 0;
  for (int i = 0; i < 5; ++i) {
    const uint8_t bytes[] = {1, 2, 3};
    int32_t count = 3;
    if (device->Write(bytes, &count) != 0) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
  recorder.Release();
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
}

}  // namespace

// ---- The served host's socket, accept errors, where it listens, who it serves --

namespace {

// The accepted (server-side) socket of this process whose peer is the local
// end of client, or -1. The device runs in this process, so its descriptor is
// here to be examined.
int ServerSideOf(int client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return -1;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

}  // namespace

// A host whose machine vanished is noticed by keep-alive within about a
// minute: 30 s idle, then a probe every 5 s, 4 probes; unacknowledged data
// gives up as soon.
TEST_F(ServerSocketDeviceTest, ServedHostGetsKeepAlive) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  const int served = ServerSideOf(host);
  ASSERT_GE(served, 0);
  EXPECT_EQ(IntOption(served, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(served, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOption(served, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(IntOption(served, IPPROTO_TCP, TCP_KEEPCNT), 4);
  // No user time-out: it would also cut a paused host that answers probes.
  EXPECT_EQ(IntOption(served, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  close(host);
}

// Replies and data leave when they are ready: without TCP_NODELAY a packet
// sent while an earlier one is unacknowledged waits for the host's delayed
// acknowledge (about 40 ms on Linux).
TEST_F(ServerSocketDeviceTest, ServedHostGetsNoDelay) {
  auto device = MakeDevice(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int host = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(host, 0);
  const int served = ServerSideOf(host);
  ASSERT_GE(served, 0);
  EXPECT_EQ(IntOption(served, IPPROTO_TCP, TCP_NODELAY), 1);
  close(host);
}

struct AcceptErrorRow {
  const char* name;
  int error;
  AcceptErrorKind kind;
};

void PrintTo(const AcceptErrorRow& row, std::ostream* os) { *os << row.name; }

class AcceptErrorTest : public testing::TestWithParam<AcceptErrorRow> {};

TEST_P(AcceptErrorTest, TransientErrorsAreRetried) {
  EXPECT_EQ(ClassifyAcceptError(GetParam().error), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AcceptErrorTest,
    testing::Values(AcceptErrorRow{"EINTR", EINTR, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"ECONNABORTED", ECONNABORTED, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"ENETDOWN", ENETDOWN, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"EPROTO", EPROTO, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"ENOPROTOOPT", ENOPROTOOPT, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"EHOSTDOWN", EHOSTDOWN, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"ENONET", ENONET, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"EHOSTUNREACH", EHOSTUNREACH, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"EOPNOTSUPP", EOPNOTSUPP, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"ENETUNREACH", ENETUNREACH, AcceptErrorKind::kRetry},
                    AcceptErrorRow{"EMFILE", EMFILE, AcceptErrorKind::kRetryAfterPause},
                    AcceptErrorRow{"ENFILE", ENFILE, AcceptErrorKind::kRetryAfterPause},
                    AcceptErrorRow{"EINVAL", EINVAL, AcceptErrorKind::kFatal},
                    AcceptErrorRow{"EBADF", EBADF, AcceptErrorKind::kFatal}));

// The looks at a silent host: at the short interval while output waits,
// doubling up to the long one while nothing is outstanding, and back to the
// short one as soon as output waits again.
TEST(AnswerCheckTest, IntervalBacksOffOnlyWhileNothingWaitsForTheHost) {
  struct Row {
    int32_t currentMs;
    bool outputWaits;
    int32_t nextMs;
  };
  const Row rows[] = {
      {kAnswerCheckMs, true, kAnswerCheckMs},
      {kAnswerCheckMs, false, 2 * kAnswerCheckMs},
      {2 * kAnswerCheckMs, false, 4 * kAnswerCheckMs},
      {kAnswerCheckIdleMs / 2, false, kAnswerCheckIdleMs},
      {kAnswerCheckIdleMs, false, kAnswerCheckIdleMs},
      {kAnswerCheckIdleMs, true, kAnswerCheckMs},
      {0, false, kAnswerCheckMs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.currentMs << " ms, output waits " << row.outputWaits);
    EXPECT_EQ(NextAnswerCheckMs(row.currentMs, row.outputWaits), row.nextMs);
  }
  // From the first look on, the idle interval is reached and never passed.
  int32_t interval = kAnswerCheckMs;
  for (int look = 0; look < 10; ++look) interval = NextAnswerCheckMs(interval, false);
  EXPECT_EQ(interval, kAnswerCheckIdleMs);
}

// The looks at a silent host keep their schedule whatever else wakes the
// receive thread: a refused peer every wakeEveryMs (more often than any look
// interval) neither puts the next look off nor brings it forward. The thread
// is modelled as it runs: it wakes at the earlier of the next look and the
// next refused peer, and looks when the look is due.
TEST(HostLookScheduleTest, RefusedPeersDoNotPutTheLookOff) {
  using Clock = HostLookSchedule::Clock;
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    int32_t wakeEveryMs;  // a refused peer connects this often
    bool outputWaits;     // what every look finds
    std::vector<int32_t> looksAtMs;
  };
  const Row rows[] = {
      {"output waits, a peer every 500 ms", 500, true, {2000, 4000, 6000, 8000, 10000}},
      {"output waits, a peer every 1500 ms", 1500, true, {2000, 4000, 6000, 8000, 10000}},
      {"output waits, a peer every 7 ms", 7, true, {2000, 4000, 6000, 8000, 10000}},
      {"nothing outstanding, a peer every 500 ms", 500, false, {2000, 6000, 14000, 30000, 46000}},
      {"nothing outstanding, no peers", 0, false, {2000, 6000, 14000, 30000, 46000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point began{};
    HostLookSchedule looks(began);
    std::vector<int32_t> looked;
    Clock::time_point now = began;
    Clock::time_point nextPeer = began + milliseconds(row.wakeEveryMs);
    while (looked.size() < row.looksAtMs.size()) {
      if (looks.Due(now)) {
        looked.push_back(static_cast<int32_t>(
            std::chrono::duration_cast<milliseconds>(now - began).count()));
        looks.Looked(now, row.outputWaits);
        continue;
      }
      const Clock::time_point lookAt = now + milliseconds(looks.WaitMs(now));
      if (row.wakeEveryMs > 0 && nextPeer < lookAt) {
        now = nextPeer;  // woken by a refused peer before the look
        nextPeer += milliseconds(row.wakeEveryMs);
      } else {
        now = lookAt;
      }
    }
    EXPECT_EQ(looked, row.looksAtMs);
  }
}

// A wait of WaitMs never ends before the look is due (rounded up to whole
// ms), is 0 once it is due, and is never longer than the longest interval.
TEST(HostLookScheduleTest, WaitEndsAtTheLookNeverBefore) {
  using Clock = HostLookSchedule::Clock;
  using std::chrono::microseconds;
  const Clock::time_point began{};
  HostLookSchedule looks(began);
  struct Row {
    int64_t nowUs;
    int32_t waitMs;
  };
  const Row rows[] = {{0, kAnswerCheckMs},
                      {1500, kAnswerCheckMs - 1},
                      {1999500, 1},
                      {2000000, 0},
                      {5000000, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nowUs);
    EXPECT_EQ(looks.WaitMs(began + microseconds(row.nowUs)), row.waitMs);
    EXPECT_EQ(looks.Due(began + microseconds(row.nowUs)), row.waitMs == 0);
  }
}

// Out of descriptors when the receive thread goes back to accept: accept
// fails with EMFILE, the next host waits in the backlog, and it is served once
// descriptors are free again; hosting does not end. (A thread already blocked
// in accept holds a descriptor reserved, so the test holds the thread at the
// hand-over gate until the descriptors are gone.)
TEST_F(ServerSocketDeviceTest, HostIsServedAfterTheProcessRanOutOfDescriptors) {
  auto device = MakeDevice(false);  // no drain thread: only the receive thread runs
  device->SetHandOverGate(true);
  ASSERT_EQ(device->Open(&ref), 0);
  const int first = ConnectServedHost(port, kWaitMs);
  ASSERT_GE(first, 0);
  close(first);
  uint32_t departure = 0;
  ASSERT_TRUE(WaitFor([&] { return !hostAttachedGet(&departure); }, kWaitMs));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  testing::internal::CaptureStderr();
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());  // one left, for the next host's own socket
  fillers.pop_back();
  const int next = ConnectLoopback(port, kWaitMs);  // completes in the backlog
  ASSERT_GE(next, 0);
  const uint8_t hello[] = {1, 2, 3};
  ASSERT_TRUE(devtest::SendAll(next, hello, sizeof hello));

  device->AcknowledgeDeparture(departure);  // back to accept, with no descriptor left
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(HostAttached());

  for (int fd : fillers) {
    close(fd);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(WaitFor([&] { return recorder.Total() >= 3; }, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorder.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(HostAttached());
  EXPECT_EQ(err.find("accept() failed"), std::string::npos) << err;
  close(next);
}

// Listening on one address: the device accepts there and nowhere else.
TEST_F(ServerSocketDeviceTest, ListensOnlyOnTheAddressOfItsPortReference) {
  GPortRef local = ref;
  local.SetIPAddr(0x7F000002);  // 127.0.0.2
  GServerSocketDevice device(&local);
  device.SetReadCallback(&ReadRecorder::Callback, &recorder);
  device.SetObserver(hostServerObserver());
  EXPECT_EQ(device.ListeningText(), "");
  ASSERT_EQ(device.Open(&local), 0);
  EXPECT_EQ(device.ListeningText(), "127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(ConnectLoopback(port, 100), -1);  // 127.0.0.1: nothing listens
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(0x7F000002);
  const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(WaitFor(HostAttached, kWaitMs));
  close(host);
}

namespace {
bool OnlyFromSecondLoopback(const GIPAddress& address) {
  return !address.v6 && GIPAddressIPv4(address) == 0x7F000002;
}
}  // namespace

// A peer the filter refuses is closed at once, traced with its address, and
// never becomes the served host; an allowed one is served.
TEST_F(ServerSocketDeviceTest, RefusedPeerIsClosedAndNeverServed) {
  auto device = MakeDevice(true);
  device->SetPeerFilter(OnlyFromSecondLoopback);
  ASSERT_EQ(device->Open(&ref), 0);
  testing::internal::CaptureStderr();
  const int refused = ConnectLoopback(port, kWaitMs);  // from 127.0.0.1
  ASSERT_GE(refused, 0);
  const uint8_t bytes[] = {9, 9};
  devtest::SendAll(refused, bytes, sizeof bytes);
  EXPECT_TRUE(devtest::WaitPeerClosed(refused, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n Refused host 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": not an allowed address.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("accept() succeeded"), std::string::npos) << err;
  EXPECT_EQ(AttachChanges(), 0u);
  EXPECT_EQ(recorder.Total(), 0u);
  close(refused);

  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int allowed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(allowed, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(allowed, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(WaitFor(HostAttached, kWaitMs));
  close(allowed);
}

namespace {

// The peers the filter was asked about, in their text form.
std::vector<std::string> filteredPeers;
bool RecordPeer(const GIPAddress& address) {
  filteredPeers.push_back(GIPAddressText(address));
  return true;
}

GIPAddress Parsed(const std::string& text) {
  GIPAddress address;
  EXPECT_TRUE(GIPAddressParse(text, &address)) << text;
  return address;
}

// A connection to address:port from a socket of family; -1 when refused.
int ConnectTo(int family, const std::string& address, uint16_t port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// IPv6: on ::1 the device serves IPv6 loopback peers only, hands the filter
// the IPv6 address and traces the peer in its usual bracketed form.
TEST_F(ServerSocketDeviceTest, ListensOnIpv6LoopbackAndTracesPeersInTheirUsualForm) {
  auto device = MakeDevice(false);
  device->SetListenAddress(Parsed("::1"));
  filteredPeers.clear();
  device->SetPeerFilter(RecordPeer);
  ASSERT_EQ(device->Open(&ref), 0);
  EXPECT_EQ(device->ListeningText(), "[::1]:" + std::to_string(port));
  EXPECT_EQ(ConnectTo(AF_INET, "127.0.0.1", port), -1);  // IPv4 is not served
  testing::internal::CaptureStderr();
  const int host = devtest::WaitServed(ConnectTo(AF_INET6, "::1", port), kWaitMs);
  ASSERT_GE(host, 0);
  close(host);
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(filteredPeers, std::vector<std::string>{"::1"});
  EXPECT_NE(err.find("accept() succeeded"), std::string::npos) << err;
  device->Close();
}

// :: is dual stack: an IPv4 peer is served too, reaches the filter as
// ::ffff:a.b.c.d and is traced in its IPv4 form when refused.
TEST_F(ServerSocketDeviceTest, DualStackServesIpv4PeersAsMappedAddresses) {
  auto device = MakeDevice(false);
  device->SetListenAddress(Parsed("::"));
  filteredPeers.clear();
  device->SetPeerFilter(RecordPeer);
  ASSERT_EQ(device->Open(&ref), 0);
  EXPECT_EQ(device->ListeningText(), "[::]:" + std::to_string(port));
  const int v4 = devtest::WaitServed(ConnectTo(AF_INET, "127.0.0.1", port), kWaitMs);
  ASSERT_GE(v4, 0);
  close(v4);
  ASSERT_TRUE(WaitFor([] { return !HostAttached(); }, kWaitMs));
  device->AcknowledgeDeparture(AttachChanges());
  const int v6 = devtest::WaitServed(ConnectTo(AF_INET6, "::1", port), kWaitMs);
  ASSERT_GE(v6, 0);
  close(v6);
  EXPECT_EQ(filteredPeers, (std::vector<std::string>{"::ffff:127.0.0.1", "::1"}));
  device->Close();

  auto refusing = MakeDevice(false);
  refusing->SetListenAddress(Parsed("::"));
  refusing->SetPeerFilter(OnlyFromSecondLoopback);  // sees a mapped address: refuses it
  ASSERT_EQ(refusing->Open(&ref), 0);
  testing::internal::CaptureStderr();
  const int refused = ConnectTo(AF_INET, "127.0.0.1", port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(devtest::WaitPeerClosed(refused, kWaitMs));
  const int refused6 = ConnectTo(AF_INET6, "::1", port);
  ASSERT_GE(refused6, 0);
  EXPECT_TRUE(devtest::WaitPeerClosed(refused6, kWaitMs));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n Refused host 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("\n Refused host [::1]:"), std::string::npos) << err;
  close(refused);
  close(refused6);
}

// A port where another socket listens: Open fails and OpenError says why.
TEST_F(ServerSocketDeviceTest, OpenErrorNamesTheCauseOfAFailedListen) {
  const int other = devtest::ListenOn(port);
  ASSERT_GE(other, 0);
  auto device = MakeDevice(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(device->Open(&ref), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(device->OpenError(), EADDRINUSE);
  EXPECT_EQ(device->ListeningText(), "");
  close(other);
  EXPECT_EQ(device->Open(&ref), 0);
  EXPECT_EQ(device->OpenError(), 0);
}
