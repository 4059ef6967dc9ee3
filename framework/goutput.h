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
#pragma once

#include <cstddef>
#include <cstdint>

enum class OutputStream { kStandardOutput, kStandardError };

// Bytes each stream's queue holds at most.
constexpr size_t kOutputQueueCapacity = 64 * 1024;

// Hands over one or more whole lines (a text without a final line feed is
// written as it is). Never waits for the reader while started. Any thread.
void OutputWrite(OutputStream stream, const char* text, size_t len);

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
void OutputSinkWrite(OutputStream stream, const char* text, size_t len);
