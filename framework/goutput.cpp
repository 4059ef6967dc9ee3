// Portable half of the program's outputs: one bounded queue and one writer
// thread per stream.
//
// Each queue is a ByteQueue under its own mutex, holding whole messages
// (a header with the length and origin, then the text, stamped when time
// stamps are on). Producers hold the mutex
// only to copy their text in; the writer holds it only to copy a chunk out,
// and calls the sink without it, so a sink that blocks for good blocks the
// writer alone. The queues are made once and never freed: a writer left
// blocked at the end of the process may wake while the process exits, and
// must still find its queue.
#include "framework/goutput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "framework/gcircularbuffer.h"
#include "framework/gthread.h"
#include "framework/gthreadsafety.h"

namespace {

const char kModule[] = "goutput";

// A write to a pipe of at most PIPE_BUF (4096) bytes is never mixed with
// another writer's (the other stream's writer when both streams are one
// pipe): the writer hands the sink at most this much, ending at a line end.
constexpr size_t kWriteChunk = 4096;

enum class Mode {
  kDirect,   // written at once by the caller
  kQueued,   // queued for the writer thread
  kDiscard,  // a stop gave up on a blocked writer: dropped
};

// In the ring every message is this header followed by its text, so that a
// message keeps its bounds and origin until the sink.
struct RecordHeader {
  size_t length;  // bytes of text that follow
  OutputOrigin origin;
};
constexpr size_t kHeaderSize = sizeof(RecordHeader);

struct StreamQueue {
  explicit StreamQueue(OutputStream s) : stream(s) {}

  const OutputStream stream;
  std::atomic<Mode> mode{Mode::kDirect};  // written under guard
  std::atomic<uint64_t> droppedTotal{0};

  GMutex guard;
  std::condition_variable work;      // the writer waits: text, a drop to report, a stop
  std::condition_variable progress;  // flush and stop wait: a chunk written, the writer ended
  // The ring holds one byte less than its storage: kOutputQueueCapacity.
  uint8_t storage[kOutputQueueCapacity + 1] GUARDED_BY(guard);
  ByteQueue ring GUARDED_BY(guard){storage, 0, 0, static_cast<int32_t>(kOutputQueueCapacity + 1)};
  uint64_t unreported GUARDED_BY(guard) = 0;  // lines dropped since the last drop line
  bool writing GUARDED_BY(guard) = false;     // the writer is in the sink with a chunk
  bool writerAlive GUARDED_BY(guard) = false;
  bool stopping GUARDED_BY(guard) = false;
  bool atLineStart GUARDED_BY(guard) = true;  // the last text queued or written ended a line

  // The writer's alone: the messages it took out of the ring.
  char chunk[kOutputQueueCapacity];
};

std::atomic<bool> timestampsOn{false};

StreamQueue& queueOf(OutputStream stream) {
  // Made on first use and never freed (see the file comment).
  static StreamQueue* const standardOutput = new StreamQueue(OutputStream::kStandardOutput);
  static StreamQueue* const standardError = new StreamQueue(OutputStream::kStandardError);
  return stream == OutputStream::kStandardOutput ? *standardOutput : *standardError;
}

// Whether lines on stream get a time stamp (never in the journal, which
// keeps its own time for each entry).
bool stamped(OutputStream stream) {
  return timestampsOn.load(std::memory_order_relaxed) && !OutputSinkIsJournal(stream);
}

// Length of text once each line that starts in it has a stamp of stampLength
// in front; a line starts at the beginning when atLineStart, and after
// every line feed but a final one. An empty line (a line feed alone) stays
// empty: no stamp.
size_t stampedLength(const char* text, size_t len, bool atLineStart, size_t stampLength) {
  if (stampLength == 0 || len == 0) {
    return len;
  }
  size_t starts = atLineStart && text[0] != '\n' ? 1 : 0;
  for (size_t i = 0; i + 1 < len; ++i) {
    if (text[i] == '\n' && text[i + 1] != '\n') {
      ++starts;
    }
  }
  return len + starts * stampLength;
}

uint64_t linesIn(const char* text, size_t len) {
  const uint64_t ends = static_cast<uint64_t>(std::count(text, text + len, '\n'));
  return std::max<uint64_t>(ends, 1);
}

// The line that stands where lines were dropped. On standard error it has
// the trace prefix, as every line there does; origin receives its source.
size_t dropLine(OutputStream stream, uint64_t count, char* line, size_t size,
                OutputOrigin* origin) {
  const bool one = count == 1;
  int length = 0;
  *origin = OutputOrigin{OutputPriority::kWarning, __FILE__, __LINE__};
  if (stream == OutputStream::kStandardError) {
    length = std::snprintf(line, size,
                           "%s(%d) : %llu line%s dropped here: the reader of standard "
                           "error did not keep up.\n",
                           kModule, origin->line, static_cast<unsigned long long>(count),
                           one ? " was" : "s were");
    const int prefix = std::snprintf(nullptr, 0, "%s(%d) : ", kModule, origin->line);
    origin->prefixLength = prefix > 0 ? static_cast<size_t>(prefix) : 0;
  } else {
    length = std::snprintf(line, size,
                           "%llu line%s dropped here: the reader of standard output did not "
                           "keep up.\n",
                           static_cast<unsigned long long>(count), one ? " was" : "s were");
  }
  return length > 0 ? std::min(static_cast<size_t>(length), size - 1) : 0;
}

// Bytes in the ring.
size_t queued(const StreamQueue& q) REQUIRES(q.guard) {
  return static_cast<size_t>(ByteQueue_Count(&q.ring));
}

// The bytes must fit (the ring would push out the oldest ones otherwise).
void pushRaw(StreamQueue& q, const char* bytes, size_t len) REQUIRES(q.guard) {
  ByteQueue_Put(&q.ring, reinterpret_cast<const uint8_t*>(bytes), static_cast<int32_t>(len));
}

// queued(q) >= len.
void popRaw(StreamQueue& q, char* bytes, size_t len) REQUIRES(q.guard) {
  ByteQueue_Peek(&q.ring, reinterpret_cast<uint8_t*>(bytes), 0, static_cast<int32_t>(len));
  ByteQueue_Skip(&q.ring, static_cast<int32_t>(len));
}

// Bytes a message of len takes in the ring, stamps included.
size_t recordSize(const StreamQueue& q, const char* text, size_t len, size_t stampLength)
    REQUIRES(q.guard) {
  return kHeaderSize + stampedLength(text, len, q.atLineStart, stampLength);
}

// Calls emit(bytes, length) for the pieces of text with stamp (stampLength
// 0: none) in front of every line that starts in it (see stampedLength).
template <typename Emit>
void emitStamped(const char* text, size_t len, bool atLineStart, const char* stamp,
                 size_t stampLength, Emit emit) {
  if (stampLength == 0) {
    emit(text, len);
    return;
  }
  size_t start = 0;
  while (start < len) {
    const char* end = static_cast<const char*>(std::memchr(text + start, '\n', len - start));
    const size_t lineEnd = end != nullptr ? static_cast<size_t>(end - text) + 1 : len;
    if ((start > 0 || atLineStart) && text[start] != '\n') {
      emit(stamp, stampLength);
    }
    emit(text + start, lineEnd - start);
    start = lineEnd;
  }
}

// Puts one message in, stamped. len > 0 and recordSize fits.
void push(StreamQueue& q, const char* text, size_t len, const OutputOrigin& origin,
          const char* stamp, size_t stampLength) REQUIRES(q.guard) {
  RecordHeader header{stampedLength(text, len, q.atLineStart, stampLength), origin};
  pushRaw(q, reinterpret_cast<const char*>(&header), kHeaderSize);
  emitStamped(text, len, q.atLineStart, stamp, stampLength,
              [&q](const char* bytes, size_t length) {
                q.guard.AssertHeld();  // called back by emitStamped, here
                pushRaw(q, bytes, length);
              });
  q.atLineStart = text[len - 1] == '\n';
}

// Writes one message at once on the calling thread, stamped.
// Under q.guard: it keeps the line start.
void writeDirect(StreamQueue& q, const char* text, size_t len, const OutputOrigin& origin,
                 const char* stamp, size_t stampLength) REQUIRES(q.guard) {
  if (stampLength == 0) {
    OutputSinkWrite(q.stream, text, len, origin);
    return;
  }
  std::string line;
  line.reserve(stampedLength(text, len, q.atLineStart, stampLength));
  emitStamped(text, len, q.atLineStart, stamp, stampLength,
              [&line](const char* bytes, size_t length) { line.append(bytes, length); });
  q.atLineStart = text[len - 1] == '\n';
  OutputSinkWrite(q.stream, line.data(), line.size(), origin);
}

// Takes the oldest message out into destination; returns its length.
// queued(q) > 0.
size_t takeRecord(StreamQueue& q, char* destination, OutputOrigin* origin) REQUIRES(q.guard) {
  RecordHeader header{};
  popRaw(q, reinterpret_cast<char*>(&header), kHeaderSize);
  popRaw(q, destination, header.length);
  *origin = header.origin;
  return header.length;
}

// The length of the next record's text. queued(q) > 0.
size_t nextRecordLength(const StreamQueue& q) REQUIRES(q.guard) {
  RecordHeader header{};
  ByteQueue_Peek(&q.ring, reinterpret_cast<uint8_t*>(&header), 0, static_cast<int32_t>(kHeaderSize));
  return header.length;
}

// Puts the drop line in when it fits in front of `more` bytes that follow
// it.
bool pushDropLine(StreamQueue& q, size_t more) REQUIRES(q.guard) {
  char line[160];
  OutputOrigin origin;
  const size_t length = dropLine(q.stream, q.unreported, line, sizeof line, &origin);
  char stamp[kOutputTimestampSize];
  const size_t stampLength = stamped(q.stream) ? OutputTimestamp(stamp) : 0;
  if (queued(q) + recordSize(q, line, length, stampLength) + more > kOutputQueueCapacity) {
    return false;
  }
  push(q, line, length, origin, stamp, stampLength);
  q.unreported = 0;
  return true;
}

// Takes the next messages out into q.chunk: the oldest whole, then, unless
// the sink wants one message at a time, as many more as keep the chunk
// within kWriteChunk. queued(q) > 0.
size_t takeChunk(StreamQueue& q, bool oneMessage, OutputOrigin* origin) REQUIRES(q.guard) {
  size_t length = takeRecord(q, q.chunk, origin);
  while (!oneMessage && queued(q) > 0 && length + nextRecordLength(q) <= kWriteChunk) {
    OutputOrigin ignored;
    length += takeRecord(q, q.chunk + length, &ignored);
  }
  return length;
}

// Hands the chunk to the sink: a message to the journal as it is, other
// text in pieces of at most kWriteChunk, each ending at a line end when one
// is there.
void writeChunk(OutputStream stream, const char* chunk, size_t length, bool oneMessage,
                const OutputOrigin& origin) {
  if (oneMessage) {
    OutputSinkWrite(stream, chunk, length, origin);
    return;
  }
  while (length > 0) {
    size_t piece = std::min(length, kWriteChunk);
    if (piece < length) {
      for (size_t end = piece; end > 0; --end) {
        if (chunk[end - 1] == '\n') {
          piece = end;
          break;
        }
      }
    }
    OutputSinkWrite(stream, chunk, piece, origin);
    chunk += piece;
    length -= piece;
  }
}

void writerMain(StreamQueue* q) {
  BlockTerminationSignals();  // this thread may block in the sink for good
  GMutexLock lock(q->guard);
  for (;;) {
    q->work.wait(lock.Native(), [q]() REQUIRES(q->guard) {
      return queued(*q) > 0 || q->unreported > 0 || q->stopping;
    });
    // The reader takes output again (or never stalled): the count of what
    // it missed follows whatever was queued before the gap.
    if (queued(*q) == 0 && q->unreported > 0 && q->mode.load() != Mode::kDiscard) {
      pushDropLine(*q, 0);
    }
    if (queued(*q) == 0) {
      if (q->stopping) {
        break;
      }
      q->unreported = 0;  // discarding: nobody will read the count
      continue;
    }
    const bool oneMessage = OutputSinkIsJournal(q->stream);
    OutputOrigin origin;
    const size_t length = takeChunk(*q, oneMessage, &origin);
    q->writing = true;
    lock.Unlock();
    writeChunk(q->stream, q->chunk, length, oneMessage, origin);
    lock.Lock();
    q->writing = false;
    q->progress.notify_all();
  }
  // Before the guard goes: a line printed from now on must not land in a
  // queue that nobody drains.
  if (q->mode.load() == Mode::kQueued) {
    q->mode.store(Mode::kDirect);
  }
  q->writerAlive = false;
  q->progress.notify_all();
}

bool drained(const StreamQueue& q) REQUIRES(q.guard) {
  return queued(q) == 0 && !q.writing && (q.unreported == 0 || q.mode.load() == Mode::kDiscard);
}

}  // namespace

void OutputWrite(OutputStream stream, const char* text, size_t len, const OutputOrigin& origin) {
  if (text == nullptr || len == 0) {
    return;
  }
  StreamQueue& q = queueOf(stream);
  // The time of the call, not of the write: taken before any wait.
  char stamp[kOutputTimestampSize];
  const size_t stampLength = stamped(stream) ? OutputTimestamp(stamp) : 0;
  switch (q.mode.load()) {
    case Mode::kDirect:
      if (stampLength == 0) {
        OutputSinkWrite(stream, text, len, origin);
        return;
      }
      break;  // the line start is known under the guard only
    case Mode::kDiscard:
      q.droppedTotal.fetch_add(linesIn(text, len));
      return;
    case Mode::kQueued:
      break;
  }
  GMutexLock guard(q.guard);
  if (q.mode.load() != Mode::kQueued) {
    // Not started, or stopped while we waited for the guard.
    if (q.mode.load() == Mode::kDirect) {
      writeDirect(q, text, len, origin, stamp, stampLength);
    } else {
      q.droppedTotal.fetch_add(linesIn(text, len));
    }
    return;
  }
  // Nothing may pass a gap before the line that says it is there.
  // (The drop line may move the line start: room for one more stamp.)
  if ((q.unreported == 0 || pushDropLine(q, recordSize(q, text, len, stampLength) + stampLength)) &&
      queued(q) + recordSize(q, text, len, stampLength) <= kOutputQueueCapacity) {
    push(q, text, len, origin, stamp, stampLength);
  } else {
    const uint64_t lines = linesIn(text, len);
    q.unreported += lines;
    q.droppedTotal.fetch_add(lines);
  }
  q.work.notify_one();
}

void OutputSetTimestamps(bool on) { timestampsOn.store(on); }

bool OutputStart() {
  bool ok = true;
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    GMutexLock guard(q.guard);
    q.stopping = false;
    if (!q.writerAlive) {
      try {
        std::thread(writerMain, &q).detach();
      } catch (const std::system_error&) {
        ok = false;
        continue;  // this stream stays as it was
      }
      q.writerAlive = true;
    }
    q.mode.store(Mode::kQueued);
  }
  return ok;
}

bool OutputStop(int32_t waitMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    GMutexLock guard(q.guard);
    q.stopping = true;
    q.work.notify_one();
  }
  bool all = true;
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    GMutexLock lock(q.guard);
    q.progress.wait_until(lock.Native(), deadline,
                          [&q]() REQUIRES(q.guard) { return !q.writerAlive; });
    if (!q.writerAlive) {
      q.mode.store(Mode::kDirect);  // as the writer left it, or as a writer never started
    } else {
      q.mode.store(Mode::kDiscard);
      all = false;
    }
  }
  return all;
}

bool OutputFlush(int32_t waitMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  bool all = true;
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    GMutexLock lock(q.guard);
    all &= q.progress.wait_until(lock.Native(), deadline,
                                 [&q]() REQUIRES(q.guard) { return drained(q); });
  }
  return all;
}

uint64_t OutputDroppedLines(OutputStream stream) { return queueOf(stream).droppedTotal.load(); }
