// The journal for the fuzz build: takes no entry, so a fuzzer started by a
// service manager writes its lines to standard error like any other run.
#include "framework/gjournal.h"

namespace {

class NoJournal : public GJournal {
 public:
  NoJournal() : GJournal("") {}

 protected:
  bool SendFields(const std::vector<std::string>& /*fields*/) override { return false; }
};

}  // namespace

GJournal& SystemJournal() {
  static NoJournal* const journal = new NoJournal();
  return *journal;
}
