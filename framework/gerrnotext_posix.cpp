// The system's text for an errno value, in a file of its own: tools that
// only need this text link it without the program's output and journal.
#include <string.h>

#include <string>

#include "framework/gutils.h"

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r: the text may be in buffer or a static string.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? text : "error " + std::to_string(error);
}
