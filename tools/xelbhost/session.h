// One run of xelbhost's command line: the actions in order on one connected
// host link, every packet printed on standard output as it is sent or
// received, every failure as one "xelbhost: ..." line on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "tools/xelbhost/commands.h"
#include "tools/xelbhost/connection.h"
#include "tools/xelbhost/decode.h"

class Session {
 public:
  // interrupted is set (by a signal handler) to end a monitor or a wait at
  // once. Both must outlive the session.
  Session(const Options& options, const std::atomic<bool>& interrupted)
      : options_(options), interrupted_(interrupted) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs every action on connection (connected by the caller) and returns the
  // exit status: 0 when the command line ran to its end with every awaited
  // reply; 1 when a reply was missing, or when the connection ended or the
  // run was interrupted before the command line was done.
  int Run(Connection* connection);

 private:
  using Match = std::function<bool(const Bytes&)>;

  bool RunAction(const Action& action);
  bool Monitor(int64_t durationMs);
  bool SendPacket(const Bytes& bytes, const char* what);
  bool Await(const Match& match, const char* what, Bytes* reply = nullptr);
  bool ControllerCommand(const Bytes& inner, uint8_t command, uint8_t seq, const char* what,
                         Bytes* reply);
  Match ControllerReply(uint8_t command, uint8_t requestSeq) const;
  // Prints what the program sent before it closed the connection.
  void PrintRest();
  void Print(const Bytes& packet, Direction direction);

  const Options& options_;
  const std::atomic<bool>& interrupted_;
  Connection* connection_ = nullptr;
  HandleBook book_;
  uint8_t seq_ = 0;
  int status_ = 0;
};
