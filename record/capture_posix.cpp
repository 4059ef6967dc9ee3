// The capture's pcap sink: libpcap writes the files (raw IP link type),
// standard output included, through a stdio stream of our own whose writes
// poll the descriptor beside the stop's give-up signal, so that a reader
// that stalls never holds a write (and so the stop) for longer than the stop
// allows.
//
// A file is opened as this user's own: never through a symbolic link, never
// another user's file, created 0600 (a capture holds everything a host sent).
#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "record/capture.h"
#include "framework/gutils.h"

namespace {

constexpr int kSnapLength = 65535;
constexpr size_t kPcapFileHeader = 24;    // bytes before the first record
constexpr size_t kPcapRecordHeader = 16;  // bytes before each frame
// At most this much per write(2): a pipe that polls writable takes it whole
// without blocking (PIPE_BUF).
constexpr size_t kWritePiece = 4096;

// The stop's give-up signal: an eventfd that stays readable once written,
// until the next start reads it. Made once, never closed.
std::atomic<int> abandonFd{-1};
std::atomic<bool> abandoned{false};

int abandonDescriptor() {
  int fd = abandonFd.load();
  if (fd >= 0) {
    return fd;
  }
  const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) {
    return -1;  // the flag alone then stops the writes between two polls
  }
  if (!abandonFd.compare_exchange_strong(fd, made)) {
    close(made);
    return fd;
  }
  return made;
}

// Why path could not be opened, in one clause without the path.
std::string openErrorText(int cause) {
  switch (cause) {
    case ELOOP:
      return "it is a symbolic link, which the capture never writes through; remove it or "
             "name another file";
    case ENOENT:
      return ErrnoText(cause) + "; its folder must exist: make it, or name a file in a folder "
                                "that does";
    case ENXIO:
      return "it is a pipe that nobody reads yet; start its reader first";
    default:
      return ErrnoText(cause);
  }
}

// Whether what stands at the name may take a capture: this user's own file
// or pipe.
bool ownWritable(const struct stat& status, std::string* error) {
  if (status.st_uid != geteuid()) {
    *error = "it belongs to another user (uid " + std::to_string(status.st_uid) +
             "); the capture writes only into its own user's files: name another file";
    return false;
  }
  if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    *error = "it is neither a file nor a pipe";
    return false;
  }
  return true;
}

// Opens path for writing as a file of this user's own; -1 with error set
// (one clause, without the path) otherwise.
int openOwnFile(const std::string& path, std::string* error) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = openErrorText(errno);
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    *error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  if (!ownWritable(status, error)) {
    close(fd);
    return -1;
  }
  if (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0) {
    *error = ErrnoText(errno);
    close(fd);
    return -1;
  }
  return fd;
}

class PcapSink : public CaptureSink {
 public:
  PcapSink(std::string path, uint64_t maxBytes) : path(std::move(path)), maxBytes(maxBytes) {}
  ~PcapSink() override { Close(); }

  // Opens path (emptied) or, for "-", a stream on a copy of standard
  // output, so closing the capture leaves the program's descriptor 1 alone.
  bool Open() {
    dead = pcap_open_dead(DLT_RAW, kSnapLength);
    if (dead == nullptr) {
      error = "pcap_open_dead failed";
      return false;
    }
    return OpenDumper();
  }

  bool Write(int64_t seconds, int32_t microseconds, const uint8_t* frame,
             size_t length) override {
    if (dumper == nullptr) {
      return false;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(seconds);
    header.ts.tv_usec = static_cast<suseconds_t>(microseconds);
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
    written += kPcapRecordHeader + length;
    if (ferror(pcap_dump_file(dumper)) != 0) {
      if (error.empty()) error = ErrnoText(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }

  void Flush() override {
    if (dumper != nullptr && pcap_dump_flush(dumper) != 0 && error.empty()) {
      error = ErrnoText(errno);
    }
  }

  bool Full() const override {
    return maxBytes > 0 && path != "-" && dumper != nullptr && written >= maxBytes;
  }

  bool Rotate() override {
    pcap_dump_close(dumper);
    dumper = nullptr;
    const std::string older = path + ".1";
    if (rename(path.c_str(), older.c_str()) != 0) {
      error = "cannot rename to " + older + ": " + ErrnoText(errno);
      return false;
    }
    return OpenDumper();
  }

  std::string Name() const override { return path == "-" ? "standard output" : path; }
  std::string Error() const override { return error; }

 private:
  // A new dumper on a new descriptor: the file at path, or a copy of
  // standard output.
  bool OpenDumper() {
    if (path == "-") {
      do {
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        error = ErrnoText(errno);
        return false;
      }
    } else {
      fd = openOwnFile(path, &error);
      if (fd < 0) {
        return false;
      }
    }
    cookie_io_functions_t functions{};
    functions.write = &PcapSink::WriteDescriptor;
    functions.close = &PcapSink::CloseDescriptor;
    FILE* stream = fopencookie(this, "wb", functions);
    if (stream == nullptr) {
      error = ErrnoText(errno);
      close(fd);
      fd = -1;
      return false;
    }
    dumper = pcap_dump_fopen(dead, stream);
    if (dumper == nullptr) {
      error = pcap_geterr(dead);
      fclose(stream);  // closes fd
      return false;
    }
    written = kPcapFileHeader;
    return true;
  }

  // The stream's write: all of the bytes, or -1 once the stop gives up on
  // the reader (or the descriptor fails).
  static ssize_t WriteDescriptor(void* cookie, const char* bytes, size_t length) {
    PcapSink* self = static_cast<PcapSink*>(cookie);
    size_t done = 0;
    while (done < length) {
      if (abandoned.load()) {
        self->error = "its reader took nothing more while the program stopped";
        errno = EPIPE;
        return -1;
      }
      pollfd wait[2] = {{self->fd, POLLOUT, 0}, {abandonFd.load(), POLLIN, 0}};
      const int ready = poll(wait, wait[1].fd >= 0 ? 2 : 1, wait[1].fd >= 0 ? -1 : 100);
      if (ready < 0 && errno != EINTR) {
        return -1;
      }
      if (ready <= 0 || (wait[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        continue;  // the give-up signal, checked above; or a time-out
      }
      const ssize_t n = write(self->fd, bytes + done, std::min(length - done, kWritePiece));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          continue;
        }
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

  static int CloseDescriptor(void* cookie) {
    PcapSink* self = static_cast<PcapSink*>(cookie);
    const int result = self->fd >= 0 ? close(self->fd) : 0;
    self->fd = -1;
    return result;
  }

  void Close() {
    if (dumper != nullptr) {
      pcap_dump_close(dumper);  // flushes and closes the stream
      dumper = nullptr;
    }
    if (dead != nullptr) {
      pcap_close(dead);
      dead = nullptr;
    }
  }

  std::string path;
  uint64_t maxBytes;
  pcap_t* dead = nullptr;
  pcap_dumper_t* dumper = nullptr;
  int fd = -1;           // the stream's descriptor, closed with it
  uint64_t written = 0;  // bytes in the current file, its header included
  std::string error;
};

}  // namespace

std::unique_ptr<CaptureSink> captureOpenFileSink(const std::string& path, uint64_t maxBytes,
                                                 std::string* error) {
  abandonDescriptor();
  auto sink = std::make_unique<PcapSink>(path, maxBytes);
  if (!sink->Open()) {
    if (error != nullptr) *error = sink->Error();
    return nullptr;
  }
  return sink;
}

void captureSinksAbandon() {
  abandoned.store(true);
  const int fd = abandonDescriptor();
  if (fd >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
}

void captureSinksResume() {
  abandoned.store(false);
  const int fd = abandonFd.load();
  if (fd >= 0) {
    uint64_t count = 0;
    ssize_t n;
    do {
      n = read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
  }
}

bool captureFileLooksWritable(const std::string& path, std::string* error) {
  if (path == "-") {
    return true;
  }
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      *error = openErrorText(ELOOP);
      return false;
    }
    if (!ownWritable(status, error)) {
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *error = openErrorText(errno);
      return false;
    }
    return true;
  }
  if (errno != ENOENT) {
    *error = openErrorText(errno);
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = openErrorText(errno);
    return false;
  }
  return true;
}

bool captureOutputIsTerminal(const std::string& path) {
  return path == "-" && isatty(STDOUT_FILENO) == 1;
}
