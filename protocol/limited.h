// Output that a host can make repeat without bound (garbage makes a
// BAD CHECKSUM dump per few bytes) is shown at most kLimitedPerSecond times a
// second per kind; the first one shown after a gap is preceded by
//   Not shown: N more <kind> (at most 20 a second).
// on standard output. Worker thread (the kinds' own limiters are
// thread-safe).
#pragma once

#include <cstdint>

#include "framework/gratelimit.h"

// Events of one kind shown per second, at most.
constexpr uint32_t kLimitedPerSecond = 20;

enum class LimitedKind {
  kBadChecksum,     // "BAD CHECKSUM" dumps (framer)
  kIgnored,         // "IGNORED" dumps (framer)
  kOrphanTunnel,    // "Discarding orphaned tunnel packet." dumps (dispatcher)
  kControllerBusy,  // the Controller's busy notice
};

// hostDumpInput of the bytes under label, when the kind's limit allows.
void limitedDumpInput(LimitedKind kind, const uint8_t* bytes, int16_t count, const char* label);
// ConsolePrintf of the text (one whole line), when the kind's limit allows.
void limitedNotice(LimitedKind kind, const char* text);
// Prints the summary of every kind that held events back since its last
// summary (the host has gone, or the program ends).
void limitedReportNotShown();
// Forgets every kind's window and count (a new manager run).
void limitedReset();

// Test seam: the clock the limits read (null: the steady clock).
using LimitedClock = GRateLimit::Clock::time_point (*)();
void limitedSetClock(LimitedClock clock);
