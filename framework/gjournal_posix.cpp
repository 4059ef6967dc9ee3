// POSIX half of the journal sink: libsystemd's sd_journal_sendv, which
// sends one datagram of the native protocol to journald's socket (a value
// with a line feed goes in its binary-safe form).
#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
// The entry's CODE_FILE and CODE_LINE are the tracing caller's, not this
// file's: libsystemd must not add its own.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

#include "framework/gjournal.h"

namespace {

// journald's socket: libsystemd's fixed address for the native protocol.
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

class SystemJournalSink : public GJournal {
 public:
  SystemJournalSink() : GJournal(program_invocation_short_name) {}

 protected:
  bool SendFields(const std::vector<std::string>& fields) override {
    // sd_journal_sendv reports success when journald's socket is missing
    // (it drops the entry quietly): looked at first, so that the caller
    // writes the line as text instead of losing it.
    struct stat socketStatus {};
    if (stat(kJournalSocket, &socketStatus) != 0 || !S_ISSOCK(socketStatus.st_mode)) {
      return false;
    }
    std::vector<iovec> parts(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      parts[i].iov_base = const_cast<char*>(fields[i].data());
      parts[i].iov_len = fields[i].size();
    }
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
  }
};

}  // namespace

GJournal& SystemJournal() {
  static SystemJournalSink* const journal = new SystemJournalSink();
  return *journal;
}
