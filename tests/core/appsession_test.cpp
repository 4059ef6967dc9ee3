// The application sessions' state machine and the relay's responses.
#include "device/appsession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device/crilib.h"

namespace {

using testing::HasSubstr;

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The tests share two global sessions, so each test starts from a fresh init and ends with a
// close. TearDown also runs after tests that closed a session themselves, so a repeated close must
// be harmless.
class AppSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    appSessionInit(&appSessionDaq, 0);
    appSessionInit(&appSessionSplash, 1);
  }
  void TearDown() override {
    appSessionClose(&appSessionDaq);
    appSessionClose(&appSessionSplash);
  }
};

// The index given to init also shows in the start mode: index 0 begins in mode 1, index 1 in mode
// 2.
TEST_F(AppSessionTest, InitGivesStartModesAndRelay) {
  EXPECT_EQ(appSessionDaq.index, 0);
  EXPECT_EQ(appSessionMode(&appSessionDaq), 1);
  EXPECT_EQ(appSessionSplash.index, 1);
  EXPECT_EQ(appSessionMode(&appSessionSplash), 2);
  for (const AppSession* s : {&appSessionDaq, &appSessionSplash}) {
    EXPECT_NE(s->relayHandle, nullptr);
    EXPECT_EQ(s->failure, 0);
    EXPECT_TRUE(appSessionIsIdle(s));
  }
}

// Released after a post: posted -> waiting (response -1 already in) -> done -> idle.
TEST_F(AppSessionTest, ReleasedSessionReturnsToIdleInThreeSteps) {
  ASSERT_TRUE(appSessionPost(&appSessionDaq, 3, 10000));
  // Releasing a posted session does not cut the command short: the state stays posted, and the
  // release takes effect once the session is done, where the third step makes it idle without a
  // consume. The fourth step shows that idle is stable.
  appSessionRelease(&appSessionDaq);
  EXPECT_EQ(appSessionDaq.state, kAppSessionPosted);
  const int32_t states[] = {kAppSessionWaiting, kAppSessionDone, kAppSessionIdle, kAppSessionIdle};
  for (int32_t expected : states) {
    appSessionStep(&appSessionDaq);
    EXPECT_EQ(appSessionDaq.state, expected);
    EXPECT_EQ(appSessionResult(&appSessionDaq), -1);
  }
  EXPECT_FALSE(appSessionDaq.awaiting);
  EXPECT_EQ(appSessionDaq.responseWarning, 0);
}

TEST_F(AppSessionTest, UnreleasedSessionStaysDoneUntilConsumed) {
  ASSERT_TRUE(appSessionPost(&appSessionSplash, 1, 1000));
  // Two steps reach done; the other three show that stepping alone does not free a session nobody
  // released.
  for (int i = 0; i < 5; ++i) appSessionStep(&appSessionSplash);
  EXPECT_TRUE(appSessionIsDone(&appSessionSplash));
  EXPECT_FALSE(appSessionIsIdle(&appSessionSplash));
  // Command 2 would switch the mode to 2 if it were taken, so the mode still being 1 proves the
  // refusal came before any change.
  EXPECT_FALSE(appSessionPost(&appSessionSplash, 2, 1000));
  EXPECT_EQ(appSessionMode(&appSessionSplash), 1) << "refused post changes nothing";
  appSessionConsume(&appSessionSplash);
  EXPECT_TRUE(appSessionIsIdle(&appSessionSplash));
  appSessionConsume(&appSessionSplash);  // not done: stays idle
  EXPECT_TRUE(appSessionIsIdle(&appSessionSplash));
  EXPECT_TRUE(appSessionPost(&appSessionSplash, 2, 1000));
  EXPECT_FALSE(appSessionSplash.released) << "a post clears released";
}

// The rows build on each other: command 3 keeps whatever mode the row before it left, so it is
// expected with 2 after command 2 and with 1 after command 1. The session starts in mode 1, which
// makes the first row a real change.
TEST_F(AppSessionTest, ModeFollowsCommandsOneAndTwoOnly) {
  const struct {
    int32_t command;
    int32_t mode;
  } rows[] = {{2, 2}, {3, 2}, {1, 1}, {3, 1}, {2, 2}};
  for (const auto& row : rows) {
    ASSERT_TRUE(appSessionPost(&appSessionDaq, row.command, 1000));
    EXPECT_EQ(appSessionMode(&appSessionDaq), row.mode) << "command " << row.command;
    EXPECT_EQ(appSessionDaq.command, row.command);
    EXPECT_EQ(appSessionDaq.argument, 1000);
    // One step sends the command and the next finds its response; the consume then returns the
    // session to idle, without which the next row's post would be refused.
    appSessionStep(&appSessionDaq);
    appSessionStep(&appSessionDaq);
    appSessionConsume(&appSessionDaq);
  }
}

TEST_F(AppSessionTest, PostRefusedWhileWaitingOrWithoutRelay) {
  ASSERT_TRUE(appSessionPost(&appSessionDaq, 3, 1000));
  appSessionStep(&appSessionDaq);
  ASSERT_EQ(appSessionDaq.state, kAppSessionWaiting);
  // A copy taken before the refused post, to compare with afterwards. Command 2 would have moved
  // the mode from 1 to 2.
  const AppSession before = appSessionDaq;
  EXPECT_FALSE(appSessionPost(&appSessionDaq, 2, 5));
  EXPECT_EQ(appSessionDaq.state, before.state);
  EXPECT_EQ(appSessionDaq.command, before.command);
  EXPECT_EQ(appSessionDaq.mode, before.mode);

  // This session is idle, so the missing relay is the reason for the refusal, not the state.
  appSessionClose(&appSessionSplash);
  EXPECT_EQ(appSessionSplash.relayHandle, nullptr);
  EXPECT_FALSE(appSessionPost(&appSessionSplash, 1, 1000));
  EXPECT_EQ(appSessionMode(&appSessionSplash), 2);
  EXPECT_TRUE(appSessionIsIdle(&appSessionSplash));
}

// The relay closed between post and step: the command completes with -1 and
// the failure is traced once.
TEST_F(AppSessionTest, RefusedCommandCompletesWithFailureTracedOnce) {
  ASSERT_TRUE(appSessionPost(&appSessionDaq, 3, 1000));
  appSessionClose(&appSessionDaq);
  testing::internal::CaptureStderr();
  appSessionStep(&appSessionDaq);
  EXPECT_EQ(appSessionDaq.state, kAppSessionDone);
  EXPECT_EQ(appSessionResult(&appSessionDaq), -1);
  EXPECT_EQ(appSessionDaq.failure, 2);
  EXPECT_FALSE(appSessionDaq.awaiting);
  appSessionConsume(&appSessionDaq);
  // Set by hand, because a post is refused once the relay is closed and could not bring the
  // session here again.
  appSessionDaq.state = kAppSessionPosted;  // a second command, same closed relay
  appSessionStep(&appSessionDaq);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "criCommand() failed.\n"), 1) << err;
  // rfind with position 0 can match only at the start, so this checks that the trace begins with
  // the prefix.
  EXPECT_EQ(err.rfind("appsession(", 0), 0u) << err;
}

TEST_F(AppSessionTest, MismatchedResponseTracedOnceAndSessionKeepsWaiting) {
  // Command 3 outstanding, its response not yet in (a relay answering later).
  appSessionDaq.command = 3;
  // Set by hand because the relay answers before criCommand returns, which leaves no moment with a
  // command sent and its response still missing.
  appSessionDaq.state = kAppSessionWaiting;
  appSessionDaq.awaiting = true;
  appSessionDaq.received = false;

  testing::internal::CaptureStderr();
  // A response for command 5 does not count as the one for command 3, so the step after it finds
  // nothing received and the session goes on waiting.
  appSessionResponse(&appSessionDaq, 5, 8);
  appSessionStep(&appSessionDaq);
  EXPECT_EQ(appSessionDaq.state, kAppSessionWaiting);
  // A second mismatch is silent: the one line traced names command 5, not 6.
  appSessionResponse(&appSessionDaq, 6, 8);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "criLib cmd received"), 1) << err;
  EXPECT_THAT(err, HasSubstr("appsession("));
  EXPECT_THAT(err, HasSubstr(") : criLib cmd received did not match expected value. Expected cmd "
                             "= 3. Received cmd = 5\n"));
  EXPECT_EQ(appSessionDaq.responseWarning, 20);

  // The earlier mismatches do not spoil the wait: the matching response is still taken, and its 42
  // becomes the result.
  appSessionResponse(&appSessionDaq, 3, 42);
  appSessionStep(&appSessionDaq);
  EXPECT_TRUE(appSessionIsDone(&appSessionDaq));
  EXPECT_EQ(appSessionResult(&appSessionDaq), 42);
}

TEST_F(AppSessionTest, UnexpectedResponseTracedOnce) {
  testing::internal::CaptureStderr();
  // This call spends the session's one warning, so the text checked below names command 7 and
  // response -3, and the later calls add no line.
  appSessionResponse(&appSessionSplash, 7, -3);  // nothing awaited
  appSessionResponse(&appSessionSplash, 8, 1);
  appSessionResponse(nullptr, 9, 1);             // no session: nothing
  // Done and received: a second response is unexpected too, but the one
  // warning of this session is spent.
  ASSERT_TRUE(appSessionPost(&appSessionSplash, 3, 1000));
  appSessionStep(&appSessionSplash);
  appSessionResponse(&appSessionSplash, 3, 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "Unexpected criLib cmd response."), 1) << err;
  EXPECT_THAT(err, HasSubstr(") : Unexpected criLib cmd response. Cmd = 7. Response = -3\n"));
  EXPECT_EQ(appSessionSplash.responseWarning, 10);
  EXPECT_EQ(appSessionResult(&appSessionSplash), -1) << "late response ignored";
}

// The command number matches here, yet the response is still unexpected because one was already
// taken: the result stays -1 and does not become 9. The warning is unspent in this test, so the
// line is traced.
TEST_F(AppSessionTest, ResponseAfterReceiveIsUnexpected) {
  ASSERT_TRUE(appSessionPost(&appSessionDaq, 3, 1000));
  appSessionStep(&appSessionDaq);  // the relay's -1 is in
  testing::internal::CaptureStderr();
  appSessionResponse(&appSessionDaq, 3, 9);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Unexpected criLib cmd response. Cmd = 3. Response = 9\n"));
  EXPECT_EQ(appSessionResult(&appSessionDaq), -1);
}

// A relay whose callback counts its calls, to see criClose happen once.
int responses = 0;
// Checks the response inside the callback, so a wrong value fails the test even when the number of
// calls is right.
void countResponse(void*, int32_t, int32_t response) {
  EXPECT_EQ(response, -1);
  ++responses;
}

TEST(CriLib, AnswersAtOnceWithMinusOne) {
  void* handle = nullptr;
  int user = 0;
  ASSERT_EQ(criInit("DAQ", 1, countResponse, &user, &handle), 1);
  ASSERT_NE(handle, nullptr);
  // Reset after criInit, so that the count below covers the calls made from here on.
  responses = 0;
  EXPECT_EQ(criCommand(handle, 3, 1000), 1);
  // Read right after criCommand returns, with no step or wait between, so a count of 1 shows that
  // the callback ran inside the call.
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(criClose(handle, 1), 1);
  EXPECT_EQ(criCommand(nullptr, 3, 1000), 0) << "no relay: not accepted";
}

// With TearDown the same session is closed three times; the handle being null after the first
// close is what the later ones meet.
TEST_F(AppSessionTest, CloseTwiceClosesRelayOnce) {
  appSessionClose(&appSessionDaq);
  EXPECT_EQ(appSessionDaq.relayHandle, nullptr);
  appSessionClose(&appSessionDaq);  // ASan reports a second free
  EXPECT_EQ(appSessionDaq.relayHandle, nullptr);
}

}  // namespace
