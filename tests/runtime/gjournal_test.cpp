// The journal sink: one message is one entry, its text without the line
// breaks of the terminal layout around it, its priority and its source, sent
// in one call. A fake stands in for libsystemd; the real program's entries
// are checked end to end (tests/e2e/test_journal.py).
#include "framework/gjournal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class FakeJournal : public GJournal {
 public:
  explicit FakeJournal(bool takes = true) : GJournal("xelbdevmgrx"), takes_(takes) {}
  std::vector<std::vector<std::string>> entries;

 protected:
  bool SendFields(const std::vector<std::string>& fields) override {
    entries.push_back(fields);
    return takes_;
  }

 private:
  const bool takes_;
};

struct EntryRow {
  const char* name;
  std::string text;
  OutputOrigin origin;
  std::vector<std::string> fields;
};

std::vector<EntryRow> entryRows() {
  return {
      {"TraceLineLosesItsLineBreaks", "\n Listening for hosts on 0.0.0.0:38144.\n",
       {OutputPriority::kNotice, "core/devmgr.cpp", 219},
       {"MESSAGE=Listening for hosts on 0.0.0.0:38144.", "PRIORITY=5", "CODE_FILE=core/devmgr.cpp",
        "CODE_LINE=219", "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"TerminalPrefixIsLeftOut", "devmgr(219) : \n Listening.\n",
       {OutputPriority::kNotice, "core/devmgr.cpp", 219, 14},
       {"MESSAGE=Listening.", "PRIORITY=5", "CODE_FILE=core/devmgr.cpp", "CODE_LINE=219",
        "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"LineBreaksInsideStay", "first\nsecond \n\n", {OutputPriority::kError, "a.cpp", 1},
       {"MESSAGE=first\nsecond", "PRIORITY=3", "CODE_FILE=a.cpp", "CODE_LINE=1",
        "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"SourceRelativeToTheBuildFolderIsFromTheTop", "y\n",
       {OutputPriority::kInfo, "../../framework/goutput.cpp", 7},
       {"MESSAGE=y", "PRIORITY=6", "CODE_FILE=framework/goutput.cpp", "CODE_LINE=7",
        "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"SourceOfATreeMappedToDotIsFromTheTop", "z\n",
       {OutputPriority::kInfo, "./framework/gserversocketdevice_posix.cpp", 9},
       {"MESSAGE=z", "PRIORITY=6", "CODE_FILE=framework/gserversocketdevice_posix.cpp",
        "CODE_LINE=9", "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"UnknownSourceHasNoCodeFields", "plain line\n", {OutputPriority::kWarning, nullptr, -1},
       {"MESSAGE=plain line", "PRIORITY=4", "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"DefaultIsInfo", "x", OutputOrigin(),
       {"MESSAGE=x", "PRIORITY=6", "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
      {"OnlyLineBreaksLeaveAnEmptyMessage", "\n\n", {OutputPriority::kInfo, "b.cpp", 0},
       {"MESSAGE=", "PRIORITY=6", "CODE_FILE=b.cpp", "CODE_LINE=0",
        "SYSLOG_IDENTIFIER=xelbdevmgrx"}},
  };
}

class JournalEntryTest : public testing::TestWithParam<EntryRow> {};

TEST_P(JournalEntryTest, OneMessageIsOneEntry) {
  FakeJournal journal;
  const EntryRow& row = GetParam();
  EXPECT_TRUE(journal.Write(row.text.data(), row.text.size(), row.origin));
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0], row.fields);
}

INSTANTIATE_TEST_SUITE_P(Entries, JournalEntryTest, testing::ValuesIn(entryRows()),
                         [](const testing::TestParamInfo<EntryRow>& info) {
                           return std::string(info.param.name);
                         });

// A journal that does not take the entry says so: the caller then writes the
// line to the stream instead.
TEST(JournalTest, AnEntryNotTakenIsReported) {
  FakeJournal journal(false);
  const std::string text = "lost?\n";
  EXPECT_FALSE(journal.Write(text.data(), text.size(), OutputOrigin()));
  EXPECT_EQ(journal.entries.size(), 1u);
}

}  // namespace
