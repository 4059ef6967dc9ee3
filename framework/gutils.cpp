// Portable half of the trace, assertion and byte utilities. The lines are
// built here in locals and handed, each whole, to the program's output
// (goutput), which never makes the caller wait for a reader.
#include "framework/gutils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/goutput.h"

std::atomic<int32_t> traceThreshold{10};

namespace {

// The debug output takes at most this many characters of one text; a longer
// text is cut to kDebugOutputCut (its line feed goes with the cut part).
constexpr size_t kDebugOutputLimit = 512;
constexpr size_t kDebugOutputCut = 511;

// The longest notice; dumps build their lines themselves.
constexpr size_t kConsoleLineLimit = 1024;

std::atomic<bool> consoleQuiet{false};

}  // namespace

void ConsoleWrite(const char* text, size_t len) {
  if (text == nullptr || len == 0 || consoleQuiet.load(std::memory_order_relaxed)) {
    return;
  }
  OutputWrite(OutputStream::kStandardOutput, text, len);
}

void ConsolePrintf(const char* format, ...) {
  if (consoleQuiet.load(std::memory_order_relaxed)) {
    return;
  }
  char line[kConsoleLineLimit];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) {
    ConsoleWrite(line, std::min(static_cast<size_t>(length), sizeof line - 1));
  }
}

void ConsoleSetQuiet(bool quiet) { consoleQuiet.store(quiet); }

bool ConsoleIsQuiet() { return consoleQuiet.load(); }

void Trace(int32_t level, const char* message, const char* file, int32_t line,
           OutputPriority priority, const char* source) {
  if (level < traceThreshold.load(std::memory_order_relaxed)) {
    return;
  }
  TraceWrite(message != nullptr ? message : "", file, line, OutputOrigin{priority, source, line});
}

void TraceString(int32_t level, const std::string& message, const char* file, int32_t line,
                 OutputPriority priority, const char* source) {
  if (level < traceThreshold.load(std::memory_order_relaxed)) {
    return;
  }
  TraceWrite(message, file, line, OutputOrigin{priority, source, line});
}

void TraceAlways(const char* message, const char* file, int32_t line, OutputPriority priority,
                 const char* source) {
  TraceWrite(std::string(message != nullptr ? message : ""), file, line,
             OutputOrigin{priority, source, line});
}

void TraceWrite(const std::string& message, const char* file, int32_t line,
                const OutputOrigin& origin) {
  std::string text;
  if (file != nullptr && file[0] != '\0' && line != -1) {
    text += file;
    text += '(';
    text += std::to_string(line);
    text += ") : ";
  }
  OutputOrigin withPrefix = origin;
  withPrefix.prefixLength = text.size();
  text += message;
  text += '\n';
  DebugOutput(text.c_str(), withPrefix);
}

void DebugOutput(const char* text, const OutputOrigin& origin) {
  if (text == nullptr) {
    return;
  }
  size_t length = std::strlen(text);
  if (length > kDebugOutputLimit) {
    length = kDebugOutputCut;
  }
  OutputWrite(OutputStream::kStandardError, text, length, origin);
}

bool Assert(bool condition, const char* file, int32_t line, const char* source) {
  if (!condition) {
    AssertReport(file, line, source);
  }
  return condition;
}

bool SplitUInt32(uint32_t value, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3) {
  if (b0 == nullptr || b1 == nullptr || b2 == nullptr || b3 == nullptr) {
    return false;
  }
  *b0 = static_cast<uint8_t>(value & 0xFFu);
  *b1 = static_cast<uint8_t>((value >> 8) & 0xFFu);
  *b2 = static_cast<uint8_t>((value >> 16) & 0xFFu);
  *b3 = static_cast<uint8_t>((value >> 24) & 0xFFu);
  return true;
}

bool PutBytes4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t* buffer) {
  if (buffer == nullptr) {
    return false;
  }
  buffer[0] = b0;
  buffer[1] = b1;
  buffer[2] = b2;
  buffer[3] = b3;
  return true;
}
