/*
 * Runs the actions of a command line one after another on a single connection and prints each
 * packet sent or received. Most actions send a request and then read until a matching reply comes,
 * printing whatever else arrives meanwhile. The session's handle book is updated as Controllers
 * and children open and close, and the decoder consults it for every printed line. A false result
 * from an action stops the run; a missing reply merely sets the exit status to 1 and lets the next
 * action start.
 */
#include "tools/xelbhost/session.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "hostlink/packet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, never below 0.
int32_t millisecondsLeft(Clock::time_point deadline) {
  // Rounds down, so less than a millisecond left already counts as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(left > 0 ? left : 0);
}

// How long to read what a closed connection still holds: the bytes are
// already here, so this bounds a read that cannot block.
constexpr int32_t kDrainWaitMs = 1000;

const char* commandWord(ActionKind kind) {
  switch (kind) {
    case ActionKind::kInit: return "init";
    case ActionKind::kControllerOpen: return "controller open";
    case ActionKind::kOpen: return "open";
    case ActionKind::kClose: return "close";
    case ActionKind::kQuery: return "query";
    case ActionKind::kSwitch: return "switch";
    case ActionKind::kDaq: return "daq";
    case ActionKind::kSend: return "send";
    case ActionKind::kRaw: return "raw";
    case ActionKind::kMonitor: return "monitor";
  }
  return "?";
}

// The 15 bytes are the 8-byte tunnel header and 7 bytes of inner reply. An empty reply, as left by
// a timeout, is no ack, so the handle book then stays as it was.
bool isAck(const Bytes& tunnelled) {
  return tunnelled.size() >= 15 && tunnelled[wire::kTunnelHeaderLength] == wire::kTypeAck;
}

}  // namespace

// Keeps the connection pointer for the other methods, so they depend on being called from here.
int Session::Run(Connection* connection) {
  connection_ = connection;
  const std::vector<Action>& actions = options_.actions;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (!RunAction(actions[i])) {
      status_ = 1;  // the action said why; the rest of the command line is not run
      break;
    }
    // An interrupt counts as a failure only if actions remain; stopping a final monitor leaves the
    // status alone.
    if (interrupted_.load() && i + 1 < actions.size()) {
      std::fprintf(stderr, "xelbhost: interrupted before '%s'\n", commandWord(actions[i + 1].kind));
      status_ = 1;
      break;
    }
  }
  return status_;
}

void Session::Print(const Bytes& packet, Direction direction) {
  const std::string line = options_.json ? describeJson(packet, direction, book_)
                                         : describeText(packet, direction, book_);
  std::printf("%s\n", line.c_str());
  // Flushed line by line, so output sent to a pipe or file shows each packet as it happens.
  std::fflush(stdout);
}

void Session::PrintRest() {
  for (;;) {
    Bytes packet;
    const Connection::ReadResult r = connection_->ReadPacket(kDrainWaitMs, &packet);
    // The last read can report the close and still hand over leftover bytes, so the packet is
    // printed before the result is looked at.
    if (!packet.empty()) Print(packet, Direction::kReceived);
    if (r != Connection::ReadResult::kPacket) return;
  }
}

bool Session::SendPacket(const Bytes& bytes, const char* what) {
  // A program that has closed the connection still takes the first bytes
  // sent into it without an error: look for its close before sending.
  if (connection_->PeerClosed()) {
    PrintRest();
    std::fprintf(stderr, "xelbhost: the connection ended before '%s' was sent\n", what);
    return false;
  }
  // Printed before the send, so the line appears even when the send then fails.
  Print(bytes, Direction::kSent);
  std::string error;
  if (!connection_->Send(bytes, &error)) {
    std::fprintf(stderr, "xelbhost: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Returns true when the action may count as done, which includes a timeout; *reply is written on a
// match only. A caller that needs the reply must therefore look at its content, as isAck does.
bool Session::Await(const Match& match, const char* what, Bytes* reply) {
  // One deadline for the whole wait: unrelated packets are printed but do not extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.waitMs);
  for (;;) {
    Bytes packet;
    const Connection::ReadResult r = connection_->ReadPacket(millisecondsLeft(deadline), &packet);
    switch (r) {
      case Connection::ReadResult::kPacket:
        Print(packet, Direction::kReceived);
        if (match(packet)) {
          if (reply != nullptr) *reply = packet;
          return true;
        }
        continue;
      case Connection::ReadResult::kClosed:
        if (!packet.empty()) Print(packet, Direction::kReceived);
        std::fprintf(stderr, "xelbhost: the connection ended while waiting for the reply to %s\n", what);
        return false;
      case Connection::ReadResult::kInterrupted:
      case Connection::ReadResult::kTimeout:
        // Tested for both results, because the flag may also have been set around a read that
        // simply timed out.
        if (interrupted_.load()) {
          std::fprintf(stderr, "xelbhost: interrupted while waiting for the reply to %s\n", what);
          return false;
        }
        if (r == Connection::ReadResult::kInterrupted) continue;  // another signal
        std::fprintf(stderr, "xelbhost: no reply to %s within %d ms\n", what, options_.waitMs);
        status_ = 1;
        return true;  // the command line goes on
    }
  }
}

Session::Match Session::ControllerReply(uint8_t command, uint8_t requestSeq) const {
  // Copied into the matcher, which then does not depend on the book or the session.
  const uint32_t controller = book_.controller;
  return [controller, command, requestSeq](const Bytes& p) {
    // Checked before the fixed offsets below are read: 8 bytes of tunnel header and at least 7 of
    // the inner reply.
    if (p.size() < 15 || p[0] != wire::kTypeTunnel) return false;
    const uint32_t handle = p[4] | (p[5] << 8) | (p[6] << 16) | (uint32_t(p[7]) << 24);
    const uint8_t* in = p.data() + wire::kTunnelHeaderLength;
    // A refusal is a reply as well, so it ends the wait and the run goes on. Requiring both
    // command and sequence number keeps a late reply to an earlier request from being taken for
    // this one.
    return handle == controller && (in[0] == wire::kTypeAck || in[0] == wire::kTypeRefusal) &&
           in[wire::kReplyCommand] == command && in[wire::kReplyRequestSequence] == requestSeq;
  };
}

// The inner packet must have been built with the same seq, because the reply is matched on the
// inner request's number and not on the wrapper's.
bool Session::ControllerCommand(const Bytes& inner, uint8_t command, uint8_t seq, const char* what,
                                Bytes* reply) {
  if (!SendPacket(makeTunnel(seq, book_.controller, inner), what)) return false;
  return Await(ControllerReply(command, seq), what, reply);
}

bool Session::RunAction(const Action& a) {
  // Each action uses up a number, even raw and monitor, which ignore it. After 255 it returns to
  // 0.
  const uint8_t seq = seq_++;
  Bytes reply;
  switch (a.kind) {
    case ActionKind::kInit:
      if (!SendPacket(makeInit(seq), "init")) return false;
      return Await([seq](const Bytes& p) {
        return p.size() >= 6 && p[0] == wire::kTypeInitReply && p[wire::kInitReplyRequestSequence] == seq;
      }, "INIT");
    case ActionKind::kControllerOpen: {
      // The book is set before sending because ControllerCommand takes the tunnel handle and the
      // expected reply handle from it, and the decoder needs it for the request's own line. A
      // refused open does not undo this.
      book_.haveController = true;
      book_.controller = a.handle;
      book_.children.clear();
      const Bytes inner = a.stream ? makeOpenController(seq, a.handle)
                                   : makeOpenControllerOnly(seq, a.handle, false);
      // Must name the command of the inner packet chosen above, or the reply would never match.
      const uint8_t command = a.stream ? wire::kCommandOpen : wire::kCommandOpenController;
      return ControllerCommand(inner, command, seq, "controller open", &reply);
    }
    case ActionKind::kOpen:
      if (!ControllerCommand(makeOpenChild(seq, a.handle, a.name), wire::kCommandOpen, seq, "open", &reply)) return false;
      // Recorded after an ack only, so a refused or unanswered open leaves the handle out of the
      // children.
      if (isAck(reply)) book_.children.insert(a.handle);
      return true;
    case ActionKind::kClose:
      if (!ControllerCommand(makeClose(seq, a.handle), wire::kCommandClose, seq, "close", &reply)) return false;
      if (isAck(reply)) {
        // Closing the Controller takes all its children off the book, while closing a child
        // removes just that one.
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
      // The bytes must hold at least the command code, which the reply is then matched against.
      const uint8_t command = a.bytes[0];
      if (!SendPacket(makeDaq(seq, a.bytes), "daq")) return false;
      return Await([command, seq](const Bytes& p) {
        return p.size() >= 7 && (p[0] == wire::kTypeAck || p[0] == wire::kTypeRefusal) &&
               p[wire::kReplyCommand] == command && p[wire::kReplyRequestSequence] == seq;
      }, "daq");
    }
    case ActionKind::kSend:
      // Child data has no reply to wait for here; anything that comes back is printed by a later
      // reading action.
      return SendPacket(makeTunnel(seq, a.handle, a.bytes), "send");
    case ActionKind::kRaw:
      // Goes out exactly as given: no header, sequence number or checksum is added.
      return SendPacket(a.bytes, "raw");
    case ActionKind::kMonitor:
      return Monitor(a.durationMs);
  }
  return true;
}

// A negative duration runs until an interrupt, and 0 returns without reading. An interrupt gives
// true here and leaves it to Run to decide whether actions were cut off.
bool Session::Monitor(int64_t durationMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(durationMs < 0 ? 0 : durationMs);
  while (!interrupted_.load()) {
    int32_t wait = -1;  // until interrupted
    if (durationMs >= 0) {
      wait = millisecondsLeft(end);
      if (wait <= 0) return true;
    }
    Bytes packet;
    const Connection::ReadResult r = connection_->ReadPacket(wait, &packet);
    // A timeout or a signal matches neither branch, and the loop conditions then decide whether to
    // go on.
    if (r == Connection::ReadResult::kPacket) {
      Print(packet, Direction::kReceived);
    } else if (r == Connection::ReadResult::kClosed) {
      // Bytes of a packet cut short by the close are still shown.
      if (!packet.empty()) Print(packet, Direction::kReceived);
      std::fprintf(stderr, "xelbhost: the connection ended during monitor\n");
      return false;
    }
  }
  return true;
}
