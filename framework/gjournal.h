// The journal as a sink for the program's messages: one message, one entry.
//
// An entry carries MESSAGE (the text without its terminal prefix, and
// without the line feeds and blanks that lead and end it; line feeds inside
// stay), PRIORITY (syslog's number), CODE_FILE and
// CODE_LINE when the origin knows them, and SYSLOG_IDENTIFIER, so that
// `journalctl -t` and `-p` find them as they find any other program's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "framework/goutput.h"

class GJournal {
 public:
  virtual ~GJournal() = default;
  GJournal(const GJournal&) = delete;
  GJournal& operator=(const GJournal&) = delete;

  // Sends text (one message) as one entry. False when the journal did not
  // take it. Any thread; entries of different threads never mix.
  bool Write(const char* text, size_t len, const OutputOrigin& origin);

  // The fields of the entry for text, each "KEY=value", in the order above.
  std::vector<std::string> EntryFields(const char* text, size_t len,
                                       const OutputOrigin& origin) const;

 protected:
  explicit GJournal(std::string identifier) : identifier_(std::move(identifier)) {}
  // Sends the fields as one entry; a value may hold any byte.
  virtual bool SendFields(const std::vector<std::string>& fields) = 0;

 private:
  const std::string identifier_;
};

// The system's journal (gjournal_posix.cpp: libsystemd's native protocol),
// naming the program by the name it was started under. Made on first use,
// never freed.
GJournal& SystemJournal();
