// The host's TCP connection: whole packets out, whole packets in (cut by
// their length byte, at least 4 bytes each).
#pragma once

#include <cstdint>
#include <string>

#include "tools/xelbhost/packets.h"

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // false with a message in *error (e.g. the connection was refused).
  bool Connect(const std::string& host, uint16_t port, std::string* error);
  bool Send(const Bytes& bytes, std::string* error);
  // True once the program has closed its side of the connection (or the
  // connection failed); what it sent before may still wait to be read.
  // Never waits.
  bool PeerClosed() const;

  enum class ReadResult { kPacket, kTimeout, kClosed, kInterrupted };
  // Waits up to timeoutMs for the next whole packet. Bytes of a packet that
  // never completes stay buffered; at kClosed they are in *packet.
  ReadResult ReadPacket(int32_t timeoutMs, Bytes* packet);
  // Waits up to timeoutMs for bytes and appends what one receive brings (up
  // to 64 KiB), whole packets or not; kPacket when bytes came. Not to be
  // mixed with ReadPacket on one connection.
  ReadResult ReadSome(int32_t timeoutMs, Bytes* bytes);
  // Ends the host's side (a FIN); reading goes on.
  void ShutdownSending();

 private:
  int fd_ = -1;
  Bytes buffer_;
};
