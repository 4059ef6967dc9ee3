#include "capturecommand.h"

#include <cstdio>
#include <memory>

#include "commandline.h"
#include "controlclient.h"
#include "core/capture.h"
#include "framework/gstringutils.h"
#include "singleinstance.h"

namespace {

struct Output {
  std::unique_ptr<CaptureSink> sink;
  uint64_t frames = 0;
};

bool writeFrame(int64_t seconds, int32_t microseconds, const uint8_t* frame, size_t length,
                void* context) {
  Output* output = static_cast<Output*>(context);
  if (!output->sink->Write(seconds, microseconds, frame, length)) {
    return false;
  }
  ++output->frames;
  return true;
}

// Each batch reaches the file or the reader at once: a live view shows it.
void flush(void* context) { static_cast<Output*>(context)->sink->Flush(); }

}  // namespace

int CaptureCommand(uint16_t port, const std::string& path) {
  Output output;
  std::string error;
  // The file is made first: a name that cannot be written is said at once.
  output.sink = captureOpenFileSink(path, 0, &error);
  if (output.sink == nullptr) {
    std::fprintf(stderr, "xelbdevmgrx: cannot write the capture to %s: %s.\n", path.c_str(),
                 error.c_str());
    return kExitStartFailed;
  }
  output.sink->Flush();  // the pcap header: a live reader starts at once
  bool interrupted = false;
  const ControlResult result =
      controlClientCapture(CSingleInstance::DefaultFolder(), port, writeFrame, flush, &output,
                           &interrupted, &error);
  const std::string name = output.sink->Name();
  const std::string outputError = output.sink->Error();
  output.sink.reset();  // closes the file whole
  switch (result) {
    case ControlResult::kNotRunning:
      std::fprintf(stderr, "xelbdevmgrx: no bridge runs on port %u for this user.\n",
                   static_cast<unsigned>(port));
      return kExitNotRunning;
    case ControlResult::kFailed:
      std::fprintf(stderr, "xelbdevmgrx: the capture to %s stopped: %s.\n", name.c_str(),
                   error.empty() ? outputError.c_str() : error.c_str());
      return kExitStartFailed;
    case ControlResult::kOk:
      break;
  }
  std::fprintf(stderr, "xelbdevmgrx: %s written to %s; %s.\n",
               CountOf(output.frames, "frame", "frames").c_str(), name.c_str(),
               interrupted ? "interrupted" : "the bridge ended the capture");
  return kExitOk;
}
