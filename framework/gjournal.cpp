// Portable half of the journal sink: the fields of one entry.
#include "framework/gjournal.h"

#include <algorithm>
#include <cstring>
#include <string>

bool GJournal::Write(const char* text, size_t len, const OutputOrigin& origin) {
  return SendFields(EntryFields(text, len, origin));
}

std::vector<std::string> GJournal::EntryFields(const char* text, size_t len,
                                               const OutputOrigin& origin) const {
  // A trace line begins and ends with the line feeds (and the indent) of
  // its terminal layout; in the journal, where every entry stands apart,
  // they are noise.
  const auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  size_t end = text != nullptr ? len : 0;
  size_t begin = std::min(origin.prefixLength, end);
  while (begin < end && blank(text[begin])) {
    ++begin;
  }
  while (end > begin && blank(text[end - 1])) {
    --end;
  }
  std::vector<std::string> fields;
  fields.reserve(5);
  fields.push_back("MESSAGE=" + std::string(text != nullptr ? text + begin : "", end - begin));
  fields.push_back("PRIORITY=" + std::to_string(static_cast<int>(origin.priority)));
  if (origin.file != nullptr && origin.file[0] != '\0') {
    // The build names sources from the top of the tree; a compiler handed a
    // path relative to the build folder (ccache does that) put ../ in front,
    // and a build whose flags map the tree to "." (Debian's
    // -ffile-prefix-map) put ./ there: the same file has one name in every
    // build.
    const char* file = origin.file;
    for (;;) {
      if (std::strncmp(file, "../", 3) == 0) {
        file += 3;
      } else if (std::strncmp(file, "./", 2) == 0) {
        file += 2;
      } else {
        break;
      }
    }
    fields.push_back(std::string("CODE_FILE=") + file);
  }
  if (origin.line >= 0) {
    fields.push_back("CODE_LINE=" + std::to_string(origin.line));
  }
  if (!identifier_.empty()) {
    fields.push_back("SYSLOG_IDENTIFIER=" + identifier_);
  }
  return fields;
}
