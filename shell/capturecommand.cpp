#include "capturecommand.h"

#include <cstdio>
#include <memory>

#include "commandline.h"
#include "controlclient.h"
#include "record/capture.h"
#include "framework/gstringutils.h"
#include "singleinstance.h"

namespace {

// The output is made at the first frame, never before: a bridge that does
// not answer, or refuses, leaves a file of that name as it was.
struct Output {
  std::string path;
  std::unique_ptr<CaptureSink> sink;
  std::string openError;  // why the output could not be made
  uint64_t frames = 0;

  bool Open() {
    if (sink == nullptr && openError.empty()) {
      sink = captureOpenFileSink(path, 0, &openError);
    }
    return sink != nullptr;
  }
};

bool writeFrame(int64_t seconds, int32_t microseconds, const uint8_t* frame, size_t length,
                void* context) {
  Output* output = static_cast<Output*>(context);
  if (!output->Open() || !output->sink->Write(seconds, microseconds, frame, length)) {
    return false;
  }
  ++output->frames;
  return true;
}

// Each batch reaches the file or the reader at once: a live view shows it.
void flush(void* context) {
  Output* output = static_cast<Output*>(context);
  if (output->sink != nullptr) {
    output->sink->Flush();
  }
}

// The ports whose bridges answer, as the status command names them.
std::string otherBridges() {
  std::string others;
  for (uint16_t other : controlClientRunningPorts(CSingleInstance::DefaultFolder())) {
    others += (others.empty() ? "" : ", ") + std::to_string(other);
  }
  return others.empty() ? "." : "; bridges run on port " + others + " (give --port).";
}

}  // namespace

int CaptureCommand(uint16_t port, const std::string& path) {
  if (captureOutputIsTerminal(path)) {
    std::fprintf(stderr, "xelbdevmgrx: capture - writes pcap data, which a terminal cannot "
                         "show: pipe it into a reader (capture - | tshark -r -) or name a "
                         "file.\n");
    return kExitBadCommandLine;
  }
  Output output;
  output.path = path;
  std::string error;
  // A name that cannot be written is said at once, though the file is made
  // only once frames come.
  if (!captureFileLooksWritable(path, &error)) {
    std::fprintf(stderr, "xelbdevmgrx: cannot write the capture to %s: %s.\n", path.c_str(),
                 error.c_str());
    return kExitStartFailed;
  }
  bool interrupted = false;
  const ControlResult result =
      controlClientCapture(CSingleInstance::DefaultFolder(), port, writeFrame, flush, &output,
                           &interrupted, &error);
  if (result == ControlResult::kNotRunning) {
    std::fprintf(stderr, "xelbdevmgrx: no bridge runs on port %u for this user%s\n",
                 static_cast<unsigned>(port), otherBridges().c_str());
    return kExitNotRunning;
  }
  // A capture that ended before its first frame is an empty one, whole.
  if (result == ControlResult::kOk) {
    output.Open();
  }
  if (!output.openError.empty()) {
    std::fprintf(stderr, "xelbdevmgrx: cannot write the capture to %s: %s.\n", path.c_str(),
                 output.openError.c_str());
    return kExitStartFailed;
  }
  const std::string name = path == "-" ? "standard output" : path;
  const std::string outputError = output.sink != nullptr ? output.sink->Error() : "";
  output.sink.reset();  // closes the file whole
  if (result == ControlResult::kFailed) {
    std::fprintf(stderr, "xelbdevmgrx: the capture to %s stopped: %s.\n", name.c_str(),
                 error.empty() ? outputError.c_str() : error.c_str());
    return kExitStartFailed;
  }
  std::fprintf(stderr, "xelbdevmgrx: %s written to %s; %s.\n",
               CountOf(output.frames, "frame", "frames").c_str(), name.c_str(),
               interrupted ? "interrupted" : "the bridge ended the capture");
  return kExitOk;
}
