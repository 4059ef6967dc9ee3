// xelbhost: runs host actions in order on one connection and prints every
// packet, decoded.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "tools/xelbhost/commands.h"
#include "tools/xelbhost/connection.h"
#include "tools/xelbhost/decode.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted.store(true); }

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}

  int Run() {
    std::string error;
    if (!connection_.Connect(options_.host, options_.port, &error)) {
      std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
      return 3;
    }
    for (const Action& a : options_.actions) {
      if (!RunAction(a)) break;
      if (interrupted.load()) break;
    }
    return status_;
  }

 private:
  using Match = std::function<bool(const Bytes&)>;

  void Print(const Bytes& packet, Direction direction) {
    const std::string line = options_.json ? describeJson(packet, direction, book_)
                                           : describeText(packet, direction, book_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  bool SendPacket(const Bytes& bytes) {
    std::string error;
    Print(bytes, Direction::kSent);
    if (!connection_.Send(bytes, &error)) {
      std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
      status_ = 1;
      return false;
    }
    return true;
  }

  // Prints what arrives until match or the wait runs out. False when the
  // connection ended.
  bool Await(const Match& match, const char* what, Bytes* reply = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.waitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      Bytes packet;
      const auto r = connection_.ReadPacket(static_cast<int32_t>(left > 0 ? left : 0), &packet);
      if (r == Connection::ReadResult::kPacket) {
        Print(packet, Direction::kReceived);
        if (match(packet)) {
          if (reply) *reply = packet;
          return true;
        }
        continue;
      }
      if (r == Connection::ReadResult::kClosed) {
        if (!packet.empty()) Print(packet, Direction::kReceived);
        std::fprintf(stderr, "xelbhost: the connection ended while waiting for the reply to %s\n", what);
        status_ = 1;
        return false;
      }
      if (r == Connection::ReadResult::kInterrupted && !interrupted.load()) continue;
      std::fprintf(stderr, "xelbhost: no reply to %s within %d ms\n", what, options_.waitMs);
      status_ = 1;
      return !interrupted.load();
    }
  }

  Match ControllerReply(uint8_t command, uint8_t requestSeq) const {
    const uint32_t controller = book_.controller;
    return [controller, command, requestSeq](const Bytes& p) {
      if (p.size() < 15 || p[0] != wire::kTypeTunnel) return false;
      const uint32_t handle = p[4] | (p[5] << 8) | (p[6] << 16) | (uint32_t(p[7]) << 24);
      const uint8_t* in = p.data() + wire::kTunnelHeaderLength;
      return handle == controller && (in[0] == wire::kTypeAck || in[0] == wire::kTypeRefusal) &&
             in[wire::kReplyCommand] == command && in[wire::kReplyRequestSequence] == requestSeq;
    };
  }

  static bool IsAck(const Bytes& tunnelled) {
    return tunnelled.size() >= 15 && tunnelled[wire::kTunnelHeaderLength] == wire::kTypeAck;
  }

  bool ControllerCommand(const Bytes& inner, uint8_t command, uint8_t seq, const char* what, Bytes* reply) {
    if (!SendPacket(makeTunnel(seq, book_.controller, inner))) return false;
    return Await(ControllerReply(command, seq), what, reply);
  }

  bool RunAction(const Action& a) {
    const uint8_t seq = seq_++;
    Bytes reply;
    switch (a.kind) {
      case ActionKind::kInit:
        if (!SendPacket(makeInit(seq))) return false;
        return Await([seq](const Bytes& p) {
          return p.size() >= 6 && p[0] == wire::kTypeInitReply && p[wire::kInitReplyRequestSequence] == seq;
        }, "INIT");
      case ActionKind::kControllerOpen: {
        book_.haveController = true;
        book_.controller = a.handle;
        book_.children.clear();
        const Bytes inner = a.stream ? makeOpenController(seq, a.handle)
                                     : makeOpenControllerOnly(seq, a.handle, false);
        const uint8_t command = a.stream ? wire::kCommandOpen : wire::kCommandOpenController;
        return ControllerCommand(inner, command, seq, "controller open", &reply);
      }
      case ActionKind::kOpen:
        if (!ControllerCommand(makeOpenChild(seq, a.handle, a.name), wire::kCommandOpen, seq, "open", &reply)) return false;
        if (IsAck(reply)) book_.children.insert(a.handle);
        return true;
      case ActionKind::kClose:
        if (!ControllerCommand(makeClose(seq, a.handle), wire::kCommandClose, seq, "close", &reply)) return false;
        if (IsAck(reply)) {
          if (a.handle == book_.controller) {
            book_.children.clear();
          } else {
            book_.children.erase(a.handle);
          }
        }
        return true;
      case ActionKind::kQuery:
        return ControllerCommand(makeSimpleCommand(seq, wire::kCommandSessionQuery), wire::kCommandSessionQuery, seq, "query", &reply);
      case ActionKind::kSwitch:
        return ControllerCommand(makeSimpleCommand(seq, wire::kCommandSessionSwitch), wire::kCommandSessionSwitch, seq, "switch", &reply);
      case ActionKind::kDaq: {
        const uint8_t command = a.bytes[0];
        if (!SendPacket(makeDaq(seq, a.bytes))) return false;
        return Await([command, seq](const Bytes& p) {
          return p.size() >= 7 && (p[0] == wire::kTypeAck || p[0] == wire::kTypeRefusal) &&
                 p[wire::kReplyCommand] == command && p[wire::kReplyRequestSequence] == seq;
        }, "daq");
      }
      case ActionKind::kSend:
        return SendPacket(makeTunnel(seq, a.handle, a.bytes));
      case ActionKind::kRaw:
        return SendPacket(a.bytes);
      case ActionKind::kMonitor:
        return Monitor(a.durationMs);
    }
    return true;
  }

  bool Monitor(int64_t durationMs) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(durationMs < 0 ? 0 : durationMs);
    while (!interrupted.load()) {
      int32_t wait = -1;
      if (durationMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        wait = static_cast<int32_t>(left);
      }
      Bytes packet;
      const auto r = connection_.ReadPacket(wait, &packet);
      if (r == Connection::ReadResult::kPacket) {
        Print(packet, Direction::kReceived);
      } else if (r == Connection::ReadResult::kClosed) {
        if (!packet.empty()) Print(packet, Direction::kReceived);
        std::fprintf(stderr, "xelbhost: the connection ended\n");
        return false;
      }
    }
    return true;
  }

  const Options& options_;
  Connection connection_;
  HandleBook book_;
  uint8_t seq_ = 0;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!parseCommandLine(args, &options, &error)) {
    std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: a wait returns at once
  sigaction(SIGTERM, &sa, nullptr);
  Session session(options);
  return session.Run();
}
