// Portable half of the program's outputs: one bounded queue and one writer
// thread per stream.
//
// Each queue is a byte ring under its own mutex. Producers hold the mutex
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
#include <system_error>
#include <thread>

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

struct StreamQueue {
  explicit StreamQueue(OutputStream s) : stream(s) {}

  const OutputStream stream;
  std::atomic<Mode> mode{Mode::kDirect};  // written under guard
  std::atomic<uint64_t> droppedTotal{0};

  std::mutex guard;
  std::condition_variable work;      // the writer waits: text, a drop to report, a stop
  std::condition_variable progress;  // flush and stop wait: a chunk written, the writer ended
  // Under guard:
  char ring[kOutputQueueCapacity];
  size_t head = 0;  // oldest byte
  size_t used = 0;
  uint64_t unreported = 0;  // lines dropped since the last drop line
  bool writing = false;     // the writer is in the sink with a chunk
  bool writerAlive = false;
  bool stopping = false;
};

StreamQueue& queueOf(OutputStream stream) {
  // Made on first use and never freed (see the file comment).
  static StreamQueue* const standardOutput = new StreamQueue(OutputStream::kStandardOutput);
  static StreamQueue* const standardError = new StreamQueue(OutputStream::kStandardError);
  return stream == OutputStream::kStandardOutput ? *standardOutput : *standardError;
}

uint64_t linesIn(const char* text, size_t len) {
  const uint64_t ends = static_cast<uint64_t>(std::count(text, text + len, '\n'));
  return std::max<uint64_t>(ends, 1);
}

// The line that stands where lines were dropped. On standard error it has
// the trace prefix, as every line there does.
size_t dropLine(OutputStream stream, uint64_t count, char* line, size_t size) {
  const bool one = count == 1;
  int length = 0;
  if (stream == OutputStream::kStandardError) {
    length = std::snprintf(line, size,
                           "%s(%d) : %llu line%s dropped here: the reader of standard "
                           "error did not keep up.\n",
                           kModule, __LINE__, static_cast<unsigned long long>(count),
                           one ? " was" : "s were");
  } else {
    length = std::snprintf(line, size,
                           "%llu line%s dropped here: the reader of standard output did not "
                           "keep up.\n",
                           static_cast<unsigned long long>(count), one ? " was" : "s were");
  }
  return length > 0 ? std::min(static_cast<size_t>(length), size - 1) : 0;
}

// REQUIRES: q.guard held and the text fits.
void push(StreamQueue& q, const char* text, size_t len) {
  size_t tail = (q.head + q.used) % kOutputQueueCapacity;
  const size_t first = std::min(len, kOutputQueueCapacity - tail);
  std::memcpy(q.ring + tail, text, first);
  std::memcpy(q.ring, text + first, len - first);
  q.used += len;
}

// Puts the drop line in when it fits in front of `more` bytes that follow
// it. REQUIRES: q.guard held.
bool pushDropLine(StreamQueue& q, size_t more) {
  char line[160];
  const size_t length = dropLine(q.stream, q.unreported, line, sizeof line);
  if (q.used + length + more > kOutputQueueCapacity) {
    return false;
  }
  push(q, line, length);
  q.unreported = 0;
  return true;
}

// Copies the next chunk out of the ring: at most kWriteChunk bytes, ending
// at the last line end among them unless none is there. REQUIRES: q.guard
// held, q.used > 0.
size_t takeChunk(StreamQueue& q, char* chunk) {
  size_t length = std::min(q.used, kWriteChunk);
  const size_t first = std::min(length, kOutputQueueCapacity - q.head);
  std::memcpy(chunk, q.ring + q.head, first);
  std::memcpy(chunk + first, q.ring, length - first);
  if (length < q.used) {
    for (size_t end = length; end > 0; --end) {
      if (chunk[end - 1] == '\n') {
        length = end;
        break;
      }
    }
  }
  q.head = (q.head + length) % kOutputQueueCapacity;
  q.used -= length;
  return length;
}

void writerMain(StreamQueue* q) {
  char chunk[kWriteChunk];
  std::unique_lock<std::mutex> lock(q->guard);
  for (;;) {
    q->work.wait(lock, [q] { return q->used > 0 || q->unreported > 0 || q->stopping; });
    // The reader takes output again (or never stalled): the count of what
    // it missed follows whatever was queued before the gap.
    if (q->used == 0 && q->unreported > 0 && q->mode.load() != Mode::kDiscard) {
      pushDropLine(*q, 0);
    }
    if (q->used == 0) {
      if (q->stopping) {
        break;
      }
      q->unreported = 0;  // discarding: nobody will read the count
      continue;
    }
    const size_t length = takeChunk(*q, chunk);
    q->writing = true;
    lock.unlock();
    OutputSinkWrite(q->stream, chunk, length);
    lock.lock();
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

// REQUIRES: q.guard held.
bool drained(const StreamQueue& q) {
  return q.used == 0 && !q.writing && (q.unreported == 0 || q.mode.load() == Mode::kDiscard);
}

}  // namespace

void OutputWrite(OutputStream stream, const char* text, size_t len) {
  if (text == nullptr || len == 0) {
    return;
  }
  StreamQueue& q = queueOf(stream);
  switch (q.mode.load()) {
    case Mode::kDirect:
      OutputSinkWrite(stream, text, len);
      return;
    case Mode::kDiscard:
      q.droppedTotal.fetch_add(linesIn(text, len));
      return;
    case Mode::kQueued:
      break;
  }
  std::lock_guard<std::mutex> guard(q.guard);
  if (q.mode.load() != Mode::kQueued) {
    // Stopped while we waited for the guard.
    if (q.mode.load() == Mode::kDirect) {
      OutputSinkWrite(stream, text, len);
    } else {
      q.droppedTotal.fetch_add(linesIn(text, len));
    }
    return;
  }
  // Nothing may pass a gap before the line that says it is there.
  if ((q.unreported == 0 || pushDropLine(q, len)) && q.used + len <= kOutputQueueCapacity) {
    push(q, text, len);
  } else {
    const uint64_t lines = linesIn(text, len);
    q.unreported += lines;
    q.droppedTotal.fetch_add(lines);
  }
  q.work.notify_one();
}

bool OutputStart() {
  bool ok = true;
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    std::lock_guard<std::mutex> guard(q.guard);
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
    std::lock_guard<std::mutex> guard(q.guard);
    q.stopping = true;
    q.work.notify_one();
  }
  bool all = true;
  for (OutputStream stream : {OutputStream::kStandardOutput, OutputStream::kStandardError}) {
    StreamQueue& q = queueOf(stream);
    std::unique_lock<std::mutex> lock(q.guard);
    q.progress.wait_until(lock, deadline, [&q] { return !q.writerAlive; });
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
    std::unique_lock<std::mutex> lock(q.guard);
    all &= q.progress.wait_until(lock, deadline, [&q] { return drained(q); });
  }
  return all;
}

uint64_t OutputDroppedLines(OutputStream stream) { return queueOf(stream).droppedTotal.load(); }
