// The count of host bytes the framer threw away because they did not frame:
// a bad checksum or length, or bytes before a packet start. The dumps of
// those bytes are few and on standard output (which --quiet silences); the
// count is a trace line on standard error, at most one a second:
//   Discarded N host bytes that did not frame (bad checksum or length).
// N counts from the previous such line. A count is written when the framer
// discards a second or more after the last line, or else once that second
// is over (the manager loop's wait ends then: nothing wakes while nothing
// waits to be written), and in full when the host leaves or the program
// stops. Worker thread only: the loop's pass, under mgrPassLock.
#pragma once

#include <cstdint>

#include "framework/gratelimit.h"
#include "hostlink/mgrwake.h"

// Counts bytes thrown away; writes the line now when the last one is a
// second old or more.
void discardedAdd(uint32_t bytes) REQUIRES(mgrPassLock);
// Writes the line when one is due. Returns the ms until the count that waits
// is due, or -1 (GEvent::kForever) when nothing waits.
int32_t discardedReportDue() REQUIRES(mgrPassLock);
// Writes the line of whatever waits, due or not (the host has gone, or the
// program ends).
void discardedReportNow() REQUIRES(mgrPassLock);
// Forgets the count and the time of the last line (a new manager run).
void discardedReset() REQUIRES(mgrPassLock);

// Test seam: the clock the report reads (null: the steady clock).
using DiscardedClock = GRateLimit::Clock::time_point (*)();
void discardedSetClock(DiscardedClock clock);
