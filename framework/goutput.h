// The program's two text outputs: standard output (protocol dumps and
// notices) and standard error (trace lines). Every line of the program goes
// out through OutputWrite.
//
// Until OutputStart, and again after a clean OutputStop, OutputWrite writes
// at once on the calling thread (in-process tests read what they print right
// after printing it). While started, OutputWrite only copies the text into
// the stream's bounded queue and returns; one writer thread per stream
// drains it, so a reader that stalls (a pipe nobody reads, a stopped
// terminal) holds up that writer and nothing else. A text that does not fit
// in the queue is dropped and counted, and once the stream takes output
// again a line says how many were dropped, where they were missing. Each
// stream keeps its own order; lines are never cut or interleaved.
//
// Each OutputWrite is one message and keeps its origin (priority, source
// file and line) through the queue: when standard error is the journal,
// every message there becomes one journal entry (OutputSinkIsJournal).
// With time stamps on, every line that is not the journal's gets the time
// of its OutputWrite in front.
#pragma once

#include <cstddef>
#include <cstdint>

enum class OutputStream { kStandardOutput, kStandardError };

// A message's priority, by syslog's numbers (what the journal files it
// under).
enum class OutputPriority : uint8_t {
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
};

// Where a message comes from. file is the source path (static storage: a
// string literal or __FILE__), null when unknown; line -1 when unknown.
// prefixLength: bytes at the start of the text that only say the source on
// a terminal ("devmgr(219) : "); the journal, which has it in fields, leaves
// them out.
struct OutputOrigin {
  OutputPriority priority = OutputPriority::kInfo;
  const char* file = nullptr;
  int32_t line = -1;
  size_t prefixLength = 0;
};

// Bytes each stream's queue holds at most.
constexpr size_t kOutputQueueCapacity = 64 * 1024;

// Hands over one message of one or more whole lines (a text without a final
// line feed is written as it is). Never waits for the reader while started.
// Any thread.
void OutputWrite(OutputStream stream, const char* text, size_t len,
                 const OutputOrigin& origin = OutputOrigin());

// Time stamps in front of every line on a stream that is not the journal:
// the local time of the OutputWrite, ISO 8601 with milliseconds and the
// offset from UTC ("2026-12-16T03:21:07.123+00:00 "). Set once at start-up.
void OutputSetTimestamps(bool on);

// Starts the writer threads; from now on OutputWrite only queues. A writer
// left blocked by an earlier stop is taken back into service. Call before
// the threads that print start (and after the process's signal handling is
// set up). False when a writer thread could not be made (that stream then
// keeps writing at once).
bool OutputStart();

// Waits at most waitMs for everything queued to be written, then stops the
// writers. True when all was written: OutputWrite writes at once again.
// Otherwise a writer is still blocked on its reader; it is left to finish on
// its own, and whatever is printed from now on is dropped, so the process
// can end without waiting for a reader that may never come back.
bool OutputStop(int32_t waitMs);

// Waits at most waitMs until everything queued so far is written (or
// dropped). True when the queues are empty. Any thread but a writer's.
bool OutputFlush(int32_t waitMs);

// Lines dropped on stream (a full queue, or printed after a stop that gave
// up) since the process started.
uint64_t OutputDroppedLines(OutputStream stream);

// The sink (goutput_posix.cpp): puts text on the stream itself, all of it,
// waiting for the reader as long as it takes; a reader that went away loses
// the text. The one place where the program's text leaves the process.
// When the stream is the journal, text is one message and becomes one entry
// with origin's fields; otherwise origin is not used and text may hold
// several messages.
void OutputSinkWrite(OutputStream stream, const char* text, size_t len,
                     const OutputOrigin& origin);
// True when stream is connected to the journal: the process runs under
// systemd and the descriptor is the one JOURNAL_STREAM names. Decided once.
bool OutputSinkIsJournal(OutputStream stream);
// Writes the local time now as "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM " into buffer
// (at least kOutputTimestampSize bytes, no NUL); returns its length.
constexpr size_t kOutputTimestampSize = 32;
size_t OutputTimestamp(char* buffer);
