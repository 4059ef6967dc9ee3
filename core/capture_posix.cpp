// The capture's pcap sink: libpcap writes the files (raw IPv4 link type),
// standard output included, through a stdio stream of our own.
#include <errno.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/capture.h"

namespace {

constexpr int kSnapLength = 65535;

std::string errnoText(int error) { return strerror(error); }

// Holds two libpcap handles. dead carries the link type and snap length that go into a file's
// header, and dumper is the file being written. dead stays open across Rotate, which needs it to
// start the next file. A null dumper means that nothing can be written.
class PcapSink : public CaptureSink {
 public:
  PcapSink(std::string path, uint64_t maxBytes) : path(std::move(path)), maxBytes(maxBytes) {}
  ~PcapSink() override { Close(); }

  // Opens path (truncated) or, for "-", a stream on a copy of standard
  // output, so closing the capture leaves the program's descriptor 1 alone.
  bool Open() {
    dead = pcap_open_dead(DLT_RAW, kSnapLength);
    if (dead == nullptr) {
      error = "pcap_open_dead failed";
      return false;
    }
    if (path == "-") {
      const int fd = dup(STDOUT_FILENO);
      FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
      if (stream == nullptr) {
        // The message is taken before close, which may change errno.
        error = errnoText(errno);
        // fdopen takes over the descriptor only on success, so after a failure it is still ours to
        // close.
        if (fd >= 0) close(fd);
        return false;
      }
      dumper = pcap_dump_fopen(dead, stream);
      if (dumper == nullptr) {
        error = pcap_geterr(dead);
        fclose(stream);
        return false;
      }
      return true;
    }
    dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
      error = pcap_geterr(dead);
      return false;
    }
    return true;
  }

  bool Write(int64_t seconds, int32_t microseconds, const uint8_t* frame,
             size_t length) override {
    if (dumper == nullptr) {
      return false;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(seconds);
    header.ts.tv_usec = static_cast<suseconds_t>(microseconds);
    // Both lengths are equal because frames are stored whole, never cut to a shorter capture
    // length.
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame);
    // pcap_dump returns nothing, so failure is read from the stream's error flag. As stdio
    // buffers, a full disk may show only some frames after the one that hit it. The flag stays
    // set, and errno may be 0 by then, hence the fallback to EIO.
    FILE* stream = pcap_dump_file(dumper);
    if (ferror(stream) != 0) {
      error = errnoText(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }

  void Flush() override {
    // Keeps an error already recorded, so the first cause is the one reported.
    if (dumper != nullptr && pcap_dump_flush(dumper) != 0 && error.empty()) {
      error = errnoText(errno);
    }
  }

  bool Full() const override {
    // A maxBytes of 0 means no limit, and standard output has no file to rename. The position
    // counts bytes still in the stdio buffer: with a limit of 1000, the sink is full once it
    // stands at 1000 or more.
    return maxBytes > 0 && path != "-" && dumper != nullptr &&
           static_cast<uint64_t>(pcap_dump_ftell64(dumper)) >= maxBytes;
  }

  bool Rotate() override {
    // dumper must be open here, as it is whenever Full returned true. Closing first writes the
    // buffered frames into the file about to be renamed. If a later step fails, dumper stays null
    // and Write returns false from then on.
    pcap_dump_close(dumper);
    dumper = nullptr;
    const std::string older = path + ".1";
    // rename replaces an existing ".1" file, so one older file is kept at most.
    if (rename(path.c_str(), older.c_str()) != 0) {
      error = "cannot rename to " + older + ": " + errnoText(errno);
      return false;
    }
    dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
      error = pcap_geterr(dead);
      return false;
    }
    return true;
  }

  std::string Name() const override { return path == "-" ? "standard output" : path; }
  std::string Error() const override { return error; }

 private:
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
  std::string error;
};

}  // namespace

std::unique_ptr<CaptureSink> captureOpenFileSink(const std::string& path, uint64_t maxBytes,
                                                 std::string* error) {
  auto sink = std::make_unique<PcapSink>(path, maxBytes);
  if (!sink->Open()) {
    // Copied out now because the sink, and its message with it, is destroyed on return.
    if (error != nullptr) *error = sink->Error();
    return nullptr;
  }
  return sink;
}
