// The host tool's run of a command line against a scripted program on a real
// loopback connection: the exit status and the lines it prints when the
// program closes the connection before, during or after the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/packet.h"
#include "tools/xelbhost/commands.h"
#include "tools/xelbhost/connection.h"
#include "tools/xelbhost/packets.h"
#include "tools/xelbhost/session.h"

namespace {

constexpr auto kGenerousWait = std::chrono::seconds(20);

// An unsolicited packet the program might send at any time (DAQX data).
Bytes dataPacket() { return makePacket(0x44, 7, Bytes{0x30, 1, 2, 3}); }

// The program's answer to one host packet: the INIT reply, a Controller
// acknowledge in the tunnel, or a top-level acknowledge.
Bytes answer(const Bytes& p) {
  if (p[wire::kType] == wire::kClassDaq && p[wire::kCommand] == wire::kCommandInit) {
    Bytes payload{wire::kCommandInit, p[wire::kSequence]};
    payload.insert(payload.end(), std::begin(wire::initReplyPattern), std::end(wire::initReplyPattern));
    return makePacket(wire::kTypeInitReply, 0, payload);
  }
  if (p[wire::kType] == wire::kTypeTunnel) {
    const uint32_t handle = p[4] | (p[5] << 8) | (p[6] << 16) | (uint32_t(p[7]) << 24);
    const uint8_t* inner = p.data() + wire::kTunnelHeaderLength;
    const Bytes ack = makePacket(wire::kTypeAck, 0, Bytes{inner[wire::kCommand], inner[wire::kSequence], 0});
    return makeTunnel(0, handle, ack);
  }
  return makePacket(wire::kTypeAck, 0, Bytes{p[wire::kCommand], p[wire::kSequence], 0});
}

bool readFully(int fd, uint8_t* to, size_t count) {
  while (count > 0) {
    const ssize_t n = recv(fd, to, count, 0);
    if (n <= 0) return false;
    to += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The program's side on 127.0.0.1: serves one host, answers its first
// `answers` packets, sends one data packet, then closes the connection.
class ScriptedProgram {
 public:
  explicit ScriptedProgram(int answers) : answers_(answers) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listenFd_, 1), 0);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedProgram() {
    shutdown(listenFd_, SHUT_RDWR);  // ends an accept that never came
    thread_.join();
    close(listenFd_);
  }
  ScriptedProgram(const ScriptedProgram&) = delete;
  ScriptedProgram& operator=(const ScriptedProgram&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Serve() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < answers_; ++i) {
      Bytes packet(2);
      if (!readFully(fd, packet.data(), 2)) break;
      packet.resize(packet[1] < 4 ? 4 : packet[1]);
      if (!readFully(fd, packet.data() + 2, packet.size() - 2)) break;
      const Bytes reply = answer(packet);
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    const Bytes data = dataPacket();
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    close(fd);
  }

  int answers_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Connects to the program, waits for its close when asked to, then runs the
// command line as xelbhost does.
RunResult runAgainst(const ScriptedProgram& program, std::vector<std::string> args,
                     bool afterClose, bool interrupt = false) {
  args.insert(args.begin(), {"--port", std::to_string(program.port())});
  Options options;
  std::string error;
  EXPECT_TRUE(parseCommandLine(args, &options, &error)) << error;
  Connection connection;
  EXPECT_TRUE(connection.Connect("127.0.0.1", program.port(), &error)) << error;
  if (afterClose) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (!connection.PeerClosed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(connection.PeerClosed());
  }
  const std::atomic<bool> interrupted{interrupt};
  Session session(options, interrupted);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunResult result;
  result.status = session.Run(&connection);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kDataLine[] = "<- DAQ type=0x44 len=8 seq=7 sum=ok cmd=0x30";

struct EndedRow {
  const char* name;
  int answers;  // packets the program answers before it closes
  std::vector<std::string> args;
  const char* errorPart;
};

void PrintTo(const EndedRow& row, std::ostream* os) { *os << row.name; }

class ConnectionEndsEarly : public testing::TestWithParam<EndedRow> {};

// Every command that the program's close cuts short ends the run with
// status 1 and one line saying so; what the program sent before it closed is
// still printed.
TEST_P(ConnectionEndsEarly, ExitsWithOne) {
  const EndedRow& row = GetParam();
  ScriptedProgram program(row.answers);
  const RunResult run = runAgainst(program, row.args, row.answers == 0);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(row.errorPart), std::string::npos) << run.err;
  EXPECT_EQ(count(run.err, "xelbhost: "), 1u) << run.err;
  EXPECT_EQ(count(run.out, kDataLine), 1u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, ConnectionEndsEarly,
    testing::Values(
        EndedRow{"Init", 0, {"init"}, "the connection ended before 'init' was sent"},
        EndedRow{"ControllerOpen", 0, {"controller", "open", "1"}, "before 'controller open' was sent"},
        EndedRow{"ControllerOpenNoStream", 0, {"controller", "open", "1", "--no-stream"}, "before 'controller open' was sent"},
        EndedRow{"Daq", 0, {"daq", "05"}, "before 'daq' was sent"},
        EndedRow{"Send", 0, {"send", "2", "68656c6c6f"}, "before 'send' was sent"},
        EndedRow{"Raw", 0, {"raw", "01020304"}, "before 'raw' was sent"},
        EndedRow{"Monitor", 0, {"monitor"}, "the connection ended during monitor"},
        EndedRow{"MonitorForAMinute", 0, {"monitor", "60000"}, "the connection ended during monitor"},
        // The program answers the first packet and closes: the next command,
        // whether its packet went out or not, never gets its reply.
        EndedRow{"Open", 1, {"controller", "open", "1", "open", "Serial SIM 1", "2"}, "the connection ended"},
        EndedRow{"Close", 1, {"controller", "open", "1", "close", "1"}, "the connection ended"},
        EndedRow{"Query", 1, {"controller", "open", "1", "query"}, "the connection ended"},
        EndedRow{"Switch", 1, {"controller", "open", "1", "switch"}, "the connection ended"},
        EndedRow{"InitAfterInit", 1, {"init", "init"}, "the connection ended"},
        EndedRow{"MonitorAfterInit", 1, {"init", "monitor"}, "the connection ended during monitor"},
        EndedRow{"MonitorAfterControllerOpen", 1, {"controller", "open", "1", "monitor", "60000"}, "the connection ended during monitor"}),
    [](const testing::TestParamInfo<EndedRow>& info) { return std::string(info.param.name); });

TEST(XelbhostSession, NothingRunsAfterTheMonitorTheConnectionEnded) {
  ScriptedProgram program(1);
  const RunResult run = runAgainst(program, {"init", "monitor", "60000", "init"}, false);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("the connection ended during monitor"), std::string::npos) << run.err;
  EXPECT_EQ(count(run.out, "-> DAQ type=0x40 len=25"), 1u) << run.out;  // one INIT sent
}

TEST(XelbhostSession, AConnectionEndingAfterTheCommandLineIsDoneIsNoFailure) {
  // The program answers the INIT and then closes; the command line is done
  // with the reply.
  ScriptedProgram program(1);
  const RunResult run = runAgainst(program, {"init"}, false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("<- INITREPLY type=0xb8 len=26 seq=0 sum=ok cmd=0x1a(INIT) req_seq=0 pattern=ok"),
            std::string::npos)
      << run.out;
}

TEST(XelbhostSession, AnInterruptEndsAMonitorCleanlyButNotACommandLineWithMoreToDo) {
  {
    // Ctrl-C is how an endless monitor ends: the command line is done.
    ScriptedProgram program(0);
    const RunResult run = runAgainst(program, {"monitor"}, false, true);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  {
    ScriptedProgram program(1);
    const RunResult run = runAgainst(program, {"init", "init"}, false, true);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("interrupted before 'init'"), std::string::npos) << run.err;
    EXPECT_EQ(count(run.out, "-> DAQ type=0x40 len=25"), 1u) << run.out;  // one INIT sent
  }
}

}  // namespace
