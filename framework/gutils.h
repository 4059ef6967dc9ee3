// Trace, assertion and time utilities.
//
// Every module traces through Trace at level 10, naming itself with a
// kModule constant (its file's base name without folder or extension) and
// __LINE__. A trace line is "<file>(<line>) : <message>\n" on the debug
// output (standard error); each line is handed to the program's output
// (goutput.h) whole, so lines of different threads never interleave, and
// no caller waits for the reader.
//
// Each message also carries a priority (info unless the caller says it is a
// notice, a warning or an error) and the caller's source path, which the
// compiler fills in (source defaults to the calling file's __FILE__): where
// standard error is the journal, they become the entry's PRIORITY and
// CODE_FILE, and the line its CODE_LINE.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/goutput.h"

// Lowest level that is written. 10 at load; the manager lowers it to 1.
extern std::atomic<int32_t> traceThreshold;

// Writes message (with the file/line prefix) when level >= traceThreshold.
void Trace(int32_t level, const char* message, const char* file, int32_t line,
           OutputPriority priority = OutputPriority::kInfo, const char* source = __builtin_FILE());
void TraceString(int32_t level, const std::string& message, const char* file, int32_t line,
                 OutputPriority priority = OutputPriority::kInfo,
                 const char* source = __builtin_FILE());
// Writes regardless of level. file may be null and line -1 (no prefix).
void TraceAlways(const char* message, const char* file, int32_t line,
                 OutputPriority priority = OutputPriority::kInfo,
                 const char* source = __builtin_FILE());
// Builds the line: prefix only when file is non-empty and line != -1.
void TraceWrite(const std::string& message, const char* file, int32_t line,
                const OutputOrigin& origin = OutputOrigin());
// Cuts text longer than 512 characters to its first 511, then writes it.
void DebugOutput(const char* text, const OutputOrigin& origin = OutputOrigin());

// Reports a false condition (one line naming file and line on standard
// error, an error in the journal) and returns condition; execution always
// goes on.
bool Assert(bool condition, const char* file, int32_t line, const char* source = __builtin_FILE());

// The system's text for an errno value ("Connection refused"), as
// strerror_r gives it; safe on any thread.
std::string ErrnoText(int error);

// Suspends the calling thread for ms milliseconds.
void SleepMs(int32_t ms);

// b0 = bits 0..7 ... b3 = bits 24..31; false when an output is missing.
bool SplitUInt32(uint32_t value, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3);
// buffer[0..3] = b0..b3; false when buffer is missing.
bool PutBytes4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t* buffer);

// Standard output: the protocol dumps and notices. Each call's text stays
// together, so a line printed by one thread never lands inside another
// thread's line. While quiet, nothing is written. Any thread.
void ConsoleWrite(const char* text, size_t len);
// Formats by the C formatted-print rules into one buffer, then ConsoleWrite.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Set once at start-up (the command line); read by every writer.
void ConsoleSetQuiet(bool quiet);
bool ConsoleIsQuiet();

// Whether an opened lock object (a shared-memory object or a lock file) may
// be trusted: owned by the effective user and writable by no one else.
// Another local user could otherwise plant it and hold or corrupt the lock.
// When it may not, why receives a sentence naming the object and the cause.
bool LockObjectIsPrivate(int fd, const std::string& objectName, std::string* why);
// Whether a lock object that could not be opened (openError, an errno value;
// opened without following a final symbolic link) failed because a symbolic
// link sits at its path, which someone else may have planted to redirect
// the lock. When it did, why receives a sentence naming the path.
bool LockOpenFailedOnLink(int openError, const std::string& path, std::string* why);

// Opens folder, the runtime folder of the locks and control sockets
// (O_DIRECTORY, O_CLOEXEC): a folder, not a symbolic link, of the effective
// user's own, writable by no one else. With tighten, a folder that passes
// but others may read or search (a 0755 one the user made) is made 0700.
// -1 otherwise, errno kept from the failing call (ENOENT: none there), and
// why receives the cause after the folder's name, without a full stop
// ("is a symbolic link", "belongs to user 65534", "is not a folder").
int OpenRuntimeFolder(const std::string& folder, bool tighten, std::string* why);

// Platform half (gutils_posix.cpp): the assertion report.
void AssertReport(const char* file, int32_t line, const char* source = nullptr);
