// The control socket: a Unix stream socket of the running program, one per
// port, in the user's runtime folder beside the single-instance lock
// ("<folder>/xelbdevmgrx.<port>.sock", mode 0600 in a 0700 folder). Only
// processes of the program's own user are answered (checked with the
// peer's credentials at accept); nothing is reachable from the network.
//
// The wire: the client sends one request line, at most kControlRequestMax
// bytes with its line feed, within kControlRequestTimeoutMs:
//   "status\n"  -> the status snapshot as one JSON object (statusjson.h)
//                  and a line feed, then the server closes.
//   "capture\n" -> "OK\n", then frames until either side closes, each
//                  a kControlFrameHeader-byte header and the frame:
//                  length (4 bytes), microseconds (4), seconds (8), all
//                  little-endian, then `length` bytes of one raw IPv4
//                  frame (capture.h).
//   "show\n"    -> "OK\n" once the window was asked to come forward
//                  (controlshow.h); a bridge without a window answers
//                  with an error and changes nothing.
// Anything else is answered "ERROR <sentence>\n" and closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kControlRequestStatus[] = "status";
constexpr char kControlRequestCapture[] = "capture";
constexpr char kControlRequestShow[] = "show";
constexpr char kControlShown[] = "OK\n";
constexpr char kControlCaptureReady[] = "OK\n";
constexpr char kControlErrorPrefix[] = "ERROR ";
constexpr size_t kControlRequestMax = 64;
constexpr int kControlRequestTimeoutMs = 2000;
constexpr size_t kControlFrameHeader = 16;
constexpr size_t kControlFrameLength = 0;        // 4 bytes
constexpr size_t kControlFrameMicroseconds = 4;  // 4 bytes
constexpr size_t kControlFrameSeconds = 8;       // 8 bytes
// A frame's length, at most (a raw IPv4 frame).
constexpr uint32_t kControlFrameMax = 65535;

// "<folder>/xelbdevmgrx.<port>.sock".
std::string controlSocketPath(const std::string& folder, uint16_t port);

// Starts listening at controlSocketPath(folder, port) and the server's own
// thread. The folder must exist and be the user's own (the caller holds the
// port's single-instance lock in it, so a socket file left there by an
// earlier run is replaced). False, traced, when the socket cannot be made:
// the bridge runs on without it. Main thread.
bool controlServerStart(const std::string& folder, uint16_t port);
// Sends the live captures' readers what waits for them (within 2 s), closes
// every connection, stops the thread and removes the socket file. Call it
// after captureStop, so that a live capture gets every frame of the run.
// Does nothing when not started. Main thread.
void controlServerStop();
