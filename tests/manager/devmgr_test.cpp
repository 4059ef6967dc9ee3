// The manager loop as a whole: start-up failures, serving a host, the user's
// Connect/Disconnect requests and the shutdown order. Runs on the simulated
// device library (libxelb.so beside the test program).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/counters.h"
#include "core/devmgr.h"
#include "hostlink/hostoptions.h"
#include "hostlink/mgrwake.h"
#include "device/daqiox.h"
#include "framework/gthread.h"
#include "framework/gutils.h"
#include "hostlink/packet.h"
#include "support/freeport.h"

namespace {

using namespace std::chrono_literals;

uint16_t testPort = 0;  // a free port of the test's own, chosen by SetUp


// Position of text in haystack at or after from; npos when absent.
size_t findFrom(const std::string& haystack, const std::string& text, size_t from) {
  return from == std::string::npos ? std::string::npos : haystack.find(text, from);
}

// Expects every text in order.
void expectInOrder(const std::string& output, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    const size_t found = findFrom(output, t, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << t << "\"\n--- output:\n" << output;
    at = found + t.size();
  }
}

int connectToPort(std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(testPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs mgrMain on another thread; gives up (and stops the loop) after 20 s so
// a start-up that wrongly enters the loop fails instead of hanging.
int32_t runManagerExpectingItToReturn() {
  auto done = std::async(std::launch::async, [] { return mgrMain(); });
  if (done.wait_for(20s) != std::future_status::ready) {
    mgrStop(nullptr);
    ADD_FAILURE() << "mgrMain entered its loop instead of shutting down";
  }
  return done.get();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgrStopFlag.store(false);
    unsetenv("XELBSIM_FAIL");
    unsetenv("XELBSIM_DEVICES");
    // Never the default port: a program serving it on this machine would
    // meet the test.
    testPort = testFreePort();
    ASSERT_NE(testPort, 0);
    HostOptions options;
    options.port = testPort;
    hostOptionsSet(options);
    daqSetDeviceName("");
  }
  void TearDown() override {
    hostOptionsSet(HostOptions());
    daqSetDeviceName("");
  }
};

TEST_F(ManagerTest, LibraryThatDoesNotStartEndsStartUpAfterTheServerOpened) {
  setenv("XELBSIM_FAIL", "init", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runManagerExpectingItToReturn(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  expectInOrder(err, {"devmgr(", ") : XelbDevMgr version 1.35 is starting up.\n",
                      "XelbDevMgr is linked to libXelb version ", "ERROR initializing XelbDevMgr.\n\n",
                      "XelbDevMgr is shutting down.\n", "\n CLOSING SOCKET:"});
  // The server opened, but the start-up never succeeded: no "Listening".
  EXPECT_EQ(err.find("Listening for hosts"), std::string::npos) << err;
  EXPECT_TRUE(mgrStartFailed());
  EXPECT_EQ(mgrStartFailureText(),
            "the device library libxelb.so could not be started (the lines above say why): "
            "install it beside the program or on the library path, or name it with XELB_LIB.");
}

// --device: a Corvane that is not attached fails the start-up with its line;
// the name is compared in full.
TEST_F(ManagerTest, ChosenCorvaneThatIsNotAttachedEndsStartUp) {
  setenv("XELBSIM_DEVICES", "5:Corvane A,5:Corvane B,10:DAQX SIM 1", 1);
  daqSetDeviceName("Corvane");
  testing::internal::CaptureStderr();
  EXPECT_EQ(runManagerExpectingItToReturn(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  expectInOrder(err, {"No Corvane named \"Corvane\" is attached.",
                      "ERROR initializing XelbDevMgr.\n", "XelbDevMgr is shutting down."});
  EXPECT_EQ(err.find("Listening for hosts"), std::string::npos) << err;
  EXPECT_EQ(mgrStartFailureText(),
            "no Corvane named \"Corvane\" is attached: attach it, or give --device the name of "
            "one that is.");
}

TEST_F(ManagerTest, PortInUseEndsStartUpWithTheErrorLine) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Earlier tests may leave the port in TIME_WAIT; a listener still holds it.
  const int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(testPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(runManagerExpectingItToReturn(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  close(holder);
  expectInOrder(err, {"\n bind() failed: Address already in use.\n",
                      "Error opening device with id ",
                      "ERROR initializing XelbDevMgr.\n", "XelbDevMgr is shutting down."});
  EXPECT_EQ(mgrStartFailureText(),
            "cannot listen on 0.0.0.0 port " + std::to_string(testPort) +
                ": Address already in use. Another program serves that port: stop it, or give "
                "this one another port with --port.");
}

TEST_F(ManagerTest, ConnectAndDisconnectRequestsOpenAndCloseTheStream) {
  testing::internal::CaptureStderr();
  {
    GLiteThread worker(mgrThreadEntry, mgrStop, nullptr);
    worker.Start(3);
    const int probe = connectToPort(10s);  // the loop is running once the port accepts
    ASSERT_GE(probe, 0);
    close(probe);

    mgrRequestConnect();
    for (int i = 0; i < 500 && !daqIsOpen(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(daqIsOpen());
    for (int i = 0; i < 500 && mgrConnectRequest.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(mgrConnectRequest.load()) << "the loop clears the request after acting on it";

    // Both at once: closed first, then opened again.
    mgrDisconnectRequest.store(true);
    mgrConnectRequest.store(true);
    mgrWake();
    for (int i = 0; i < 500 && (mgrConnectRequest.load() || mgrDisconnectRequest.load()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(daqIsOpen());

    mgrRequestDisconnect();
    for (int i = 0; i < 500 && daqIsOpen(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(daqIsOpen());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  expectInOrder(err, {"Successfully opened DAQX device stream", "Successfully opened DAQX device stream",
                      "XelbDevMgr is shutting down."});
}

// Waits (bounded) until the loop has made no pass for a while: it is in its
// wait with no time-out. False when it never settles.
bool waitUntilTheLoopSettles() {
  uint64_t before = mgrLoopPasses();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const uint64_t now = mgrLoopPasses();
    if (now == before) return true;
    before = now;
  }
  return false;
}

// Idle with no host, the loop waits without a time-out: only an event ends
// the wait. A host's INIT is answered and the stop request is honoured, so
// each of them woke it.
TEST_F(ManagerTest, IdleLoopWaitsUntilAHostOrTheStopWakesIt) {
  testing::internal::CaptureStderr();
  auto worker = std::make_unique<GLiteThread>(mgrThreadEntry, mgrStop, nullptr);
  worker->Start(3);
  const int probe = connectToPort(10s);
  ASSERT_GE(probe, 0);
  close(probe);

  ASSERT_TRUE(waitUntilTheLoopSettles()) << "the idle loop never stopped making passes";
  const uint64_t idlePasses = mgrLoopPasses();
  std::this_thread::sleep_for(500ms);  // fifty of the old fixed sleeps
  EXPECT_EQ(mgrLoopPasses(), idlePasses) << "the idle loop woke without an event";

  const int host = connectToPort(5s);
  ASSERT_GE(host, 0);
  uint8_t init[wire::kInitRequestLength] = {0x40, wire::kInitRequestLength, 9, 0, wire::kCommandInit};
  std::memcpy(init + wire::kInitRequestPattern, wire::initSyncPattern, wire::kInitPatternLength);
  init[wire::kChecksum] = packetChecksum(init);
  ASSERT_EQ(send(host, init, sizeof init, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof init));
  timeval patience{10, 0};
  setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  uint8_t reply[wire::kInitReplyLength] = {};
  ASSERT_EQ(recv(host, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(reply[wire::kType], wire::kTypeInitReply);
  EXPECT_EQ(reply[wire::kInitReplyRequestSequence], 9);
  close(host);

  ASSERT_TRUE(waitUntilTheLoopSettles());
  auto stopped = std::async(std::launch::async, [&worker] { worker.reset(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop request did not end the idle wait";
  stopped.get();
  const std::string err = testing::internal::GetCapturedStderr();
  expectInOrder(err, {"Listening for hosts on ", "XelbDevMgr is shutting down."});
}

// An INIT request with the given sequence number.
std::vector<uint8_t> initRequest(uint8_t sequence) {
  std::vector<uint8_t> init(wire::kInitRequestLength, 0);
  init[wire::kType] = wire::kClassDaq;
  init[wire::kLength] = wire::kInitRequestLength;
  init[wire::kSequence] = sequence;
  init[wire::kCommand] = wire::kCommandInit;
  std::memcpy(init.data() + wire::kInitRequestPattern, wire::initSyncPattern,
              wire::kInitPatternLength);
  init[wire::kChecksum] = packetChecksum(init.data());
  return init;
}

// Reads one INIT reply; false when none came whole.
bool readInitReply(int host, uint8_t* reply) {
  return recv(host, reply, wire::kInitReplyLength, MSG_WAITALL) ==
         static_cast<ssize_t>(wire::kInitReplyLength);
}

// Connects a host with a 10 s receive time-out and waits until the worker
// has followed it (its session open) and waits again; -1 when either fails.
int connectServedHost() {
  const int host = connectToPort(10s);
  if (host < 0) return -1;
  timeval patience{10, 0};
  setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (!waitUntilTheLoopSettles()) {
    close(host);
    return -1;
  }
  return host;
}

// A served host's request that arrives while the worker waits gets its pass
// on the thread that received it: the worker is not woken for it.
TEST_F(ManagerTest, ServedHostsRequestIsAnsweredByAPassOnTheReceivingThread) {
  testing::internal::CaptureStderr();
  auto worker = std::make_unique<GLiteThread>(mgrThreadEntry, mgrStop, nullptr);
  worker->Start(3);
  const int host = connectServedHost();
  ASSERT_GE(host, 0);

  for (uint8_t sequence = 1; sequence <= 3; ++sequence) {
    SCOPED_TRACE(static_cast<int>(sequence));
    const uint64_t passes = mgrLoopPasses();
    const uint64_t onReceiveThread = mgrHostBytePasses();
    const std::vector<uint8_t> init = initRequest(sequence);
    ASSERT_EQ(send(host, init.data(), init.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(init.size()));
    uint8_t reply[wire::kInitReplyLength] = {};
    ASSERT_TRUE(readInitReply(host, reply));
    EXPECT_EQ(reply[wire::kType], wire::kTypeInitReply);
    EXPECT_EQ(reply[wire::kInitReplyRequestSequence], sequence);
    ASSERT_TRUE(waitUntilTheLoopSettles());
    EXPECT_GT(mgrHostBytePasses(), onReceiveThread) << "the request waited for the worker";
    EXPECT_EQ(mgrLoopPasses() - passes, mgrHostBytePasses() - onReceiveThread)
        << "the worker made a pass for a request it was not needed for";
  }
  close(host);
  worker.reset();
  testing::internal::GetCapturedStderr();
}

// Passes on the receive thread and on the worker (woken from another thread
// after each of the receive thread's) take turns on one framer and one reply counter: INITs cut
// into two sends, so that many are completed by a pass other than the one
// that saw their start, are all answered, in order, each once.
TEST_F(ManagerTest, PassesOnBothThreadsAnswerEveryRequestInOrder) {
  testing::internal::CaptureStderr();
  ConsoleSetQuiet(true);  // 400 INIT dumps; a failure's message still shows
  auto worker = std::make_unique<GLiteThread>(mgrThreadEntry, mgrStop, nullptr);
  worker->Start(3);
  const int host = connectServedHost();
  ASSERT_GE(host, 0);

  constexpr int kRequests = 400;
  const uint64_t workerPassesBefore = mgrLoopPasses() - mgrHostBytePasses();
  const uint64_t receivePassesBefore = mgrHostBytePasses();
  std::atomic<bool> sending{true};
  // After each pass the receive thread makes, the worker is woken too: its
  // passes then run beside the receive thread's next ones, while it still
  // waits often enough for the receive thread to find the loop free.
  std::thread waker([&sending] {
    uint64_t seen = mgrHostBytePasses();
    while (sending.load()) {
      const uint64_t now = mgrHostBytePasses();
      if (now != seen) {
        seen = now;
        mgrWake();
      }
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread sender([host] {
    for (int i = 0; i < kRequests; ++i) {
      const std::vector<uint8_t> init = initRequest(static_cast<uint8_t>(i));
      const size_t cut = 1 + static_cast<size_t>(i) % (init.size() - 1);
      send(host, init.data(), cut, MSG_NOSIGNAL);
      std::this_thread::yield();
      send(host, init.data() + cut, init.size() - cut, MSG_NOSIGNAL);
    }
  });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    uint8_t reply[wire::kInitReplyLength] = {};
    if (!readInitReply(host, reply)) break;
    ASSERT_EQ(reply[wire::kType], wire::kTypeInitReply);
    ASSERT_EQ(reply[wire::kInitReplyRequestSequence], static_cast<uint8_t>(answered))
        << "reply " << answered << " answers another request";
  }
  sender.join();
  sending.store(false);
  waker.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_GT(mgrHostBytePasses(), receivePassesBefore);
  EXPECT_GT(mgrLoopPasses() - mgrHostBytePasses(), workerPassesBefore);
  close(host);
  worker.reset();
  ConsoleSetQuiet(false);
  testing::internal::GetCapturedStderr();
}

// Reads until the bridge closes the connection (or 10 s pass without a
// byte); the bytes read.
std::vector<uint8_t> readToTheEnd(int host) {
  std::vector<uint8_t> bytes;
  uint8_t block[4096];
  for (;;) {
    const ssize_t got = recv(host, block, sizeof block, 0);
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), block, block + got);
  }
}

// The request sequence numbers the INIT replies among packets answer, in order.
std::vector<uint8_t> initRepliesIn(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> answered;
  for (size_t at = 0; at + wire::kHeaderLength <= bytes.size();) {
    const size_t length = bytes[at + wire::kLength];
    if (length < wire::kHeaderLength || at + length > bytes.size()) break;
    if (bytes[at + wire::kType] == wire::kTypeInitReply && length == wire::kInitReplyLength) {
      answered.push_back(bytes[at + wire::kInitReplyRequestSequence]);
    }
    at += length;
  }
  return answered;
}

// A host's last requests are handled whoever's pass sees its end first: every
// one of many hosts sends three INITs and ends its stream at once, either
// closing (its requests still reach the framer, and the DAQX stream while it
// is open) or half-closing and reading to the end (it gets all three answers,
// in order, from the program or from the device). Each host is served only
// after the one before it is done.
TEST_F(ManagerTest, EveryRequestSentBeforeAHostsEndIsHandled) {
  testing::internal::CaptureStderr();
  ConsoleSetQuiet(true);
  auto worker = std::make_unique<GLiteThread>(mgrThreadEntry, mgrStop, nullptr);
  worker->Start(3);
  const int probe = connectToPort(10s);
  ASSERT_GE(probe, 0);
  close(probe);

  struct Case {
    bool daqxOpen;
    bool halfClose;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  constexpr int kHosts = 60;
  constexpr int kRequests = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.daqxOpen ? "DAQX open, " : "DAQX closed, ") +
                 (c.halfClose ? "half-closing hosts" : "closing hosts"));
    if (c.daqxOpen && !daqIsOpen()) {
      mgrRequestConnect();
      for (int i = 0; i < 500 && !daqIsOpen(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(daqIsOpen());
    }
    const CounterValues before = counterTotals();
    int answeredHosts = 0;
    for (int h = 0; h < kHosts; ++h) {
      const int host = connectToPort(10s);
      ASSERT_GE(host, 0);
      timeval patience{10, 0};
      setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      std::vector<uint8_t> requests;
      std::vector<uint8_t> sequences;
      for (int r = 0; r < kRequests; ++r) {
        sequences.push_back(static_cast<uint8_t>(h * kRequests + r));
        const std::vector<uint8_t> init = initRequest(sequences.back());
        requests.insert(requests.end(), init.begin(), init.end());
      }
      ASSERT_EQ(send(host, requests.data(), requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(requests.size()));
      if (c.halfClose) {
        shutdown(host, SHUT_WR);
        const std::vector<uint8_t> answers = initRepliesIn(readToTheEnd(host));
        EXPECT_EQ(answers, sequences) << "host " << h << " got these answers";
        answeredHosts += answers == sequences ? 1 : 0;
      }
      close(host);
    }
    // A last host's round trip: it is served only after every host before it.
    const int last = connectToPort(10s);
    ASSERT_GE(last, 0);
    timeval patience{10, 0};
    setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::vector<uint8_t> init = initRequest(0xEE);
    ASSERT_EQ(send(last, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
    uint8_t reply[wire::kInitReplyLength] = {};
    EXPECT_TRUE(readInitReply(last, reply));
    close(last);

    // The last INIT's write is counted once the library returns, which may
    // be after its reply reached the host: waited for, within bounds.
    const uint64_t sent = kHosts * kRequests + 1;
    CounterValues after = counterTotals();
    for (int i = 0; i < 500 && c.daqxOpen &&
                    after[Counter::kDeviceWrites] - before[Counter::kDeviceWrites] < sent;
         ++i) {
      std::this_thread::sleep_for(10ms);
      after = counterTotals();
    }
    EXPECT_EQ(after[Counter::kInits] - before[Counter::kInits], sent)
        << "INITs framed of those sent";
    if (c.daqxOpen) {
      EXPECT_EQ(after[Counter::kDeviceWrites] - before[Counter::kDeviceWrites], sent)
          << "INITs that reached the device of those sent";
    }
    if (c.halfClose) {
      EXPECT_EQ(answeredHosts, kHosts);
    }
  }
  worker.reset();
  ConsoleSetQuiet(false);
  testing::internal::GetCapturedStderr();
}

TEST_F(ManagerTest, StopWhileAHostIsConnectedShutsDownInOrder) {
  testing::internal::CaptureStderr();
  int host = -1;
  {
    GLiteThread worker(mgrThreadEntry, mgrStop, nullptr);
    worker.Start(3);
    host = connectToPort(10s);
    ASSERT_GE(host, 0);
    mgrRequestConnect();
    for (int i = 0; i < 500 && !daqIsOpen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(daqIsOpen());
    const uint8_t noise[] = {1, 2, 3};
    ASSERT_EQ(send(host, noise, sizeof noise, MSG_NOSIGNAL), 3);
    // Leaving this scope stops the manager while the host is still connected.
    // The destructor returns only after mgrMain has returned.
  }
  close(host);
  EXPECT_FALSE(daqIsOpen());
  const std::string err = testing::internal::GetCapturedStderr();
  expectInOrder(err, {"accept() succeeded", "XelbDevMgr is shutting down.", "\n CLOSING SOCKET:"});
}

}  // namespace
