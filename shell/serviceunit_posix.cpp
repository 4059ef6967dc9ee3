// POSIX half of the service manager's view: the environment, the options
// file and the working folder.
#include "serviceunit.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/gutils.h"

namespace {

// An empty variable counts as unset throughout.
bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// The process's working folder, or "its working folder" when unknown.
std::string WorkingFolder() {
  std::string buffer(4096, '\0');
  if (getcwd(&buffer[0], buffer.size()) == nullptr) {
    return "its working folder";
  }
  // Going through c_str() ends the result at getcwd's NUL; returning buffer itself would carry all
  // 4096 characters, padding included.
  return buffer.c_str();
}

// compare clamps the length to the text, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool RunsUnderServiceManager() {
  return IsSet(std::getenv("INVOCATION_ID")) || IsSet(std::getenv("NOTIFY_SOCKET"));
}

std::string MissingOptionsFileText() {
  const char* file = std::getenv(kOptionsFileVariable);
  // IsSet comes first so that access is never handed a null or empty name; access checks with the
  // real user id.
  if (!IsSet(file) || access(file, R_OK) == 0) {
    return std::string();
  }
  // Kept before the message is built, since the allocations below may change errno.
  const int error = errno;
  return std::string("xelbdevmgrx: the options file ") + file + " cannot be read (" +
         ErrnoText(error) +
         "): this instance is not started and not tried again; create the file, for example "
         "with the line XELBDEVMGRX_OPTIONS=--port 39345, then start it again.\n";
}

std::string PortAlreadyServedUnitText(uint16_t port) {
  return "xelbdevmgrx: another instance is already running for this user on port " +
         std::to_string(port) +
         ": this start is not tried again; stop that instance, or give this one a port of its "
         "own (--port), then start it again.\n";
}

std::string CaptureNotWritableUnitText(const std::string& path, const std::string& error) {
  // The folder is looked up when the line is built, not at start-up.
  return "xelbdevmgrx: cannot write the capture file " + path + " (" + error +
         "): this start is not tried again; a relative --capture path lands in " +
         WorkingFolder() + ", which the unit may write.\n";
}

std::string CaptureInPrivateTmpText(const std::string& path) {
  // The prefixes end in a slash: /tmp/run.cap matches, while /tmpdata/run.cap and a relative
  // tmp/run.cap do not.
  if (!RunsUnderServiceManager() || (!StartsWith(path, "/tmp/") && !StartsWith(path, "/var/tmp/"))) {
    return std::string();
  }
  return "xelbdevmgrx: the capture file " + path +
         " is in the unit's own temporary folder, which is emptied when the unit stops; a "
         "relative --capture path lands in " + WorkingFolder() + ", which stays.\n";
}
