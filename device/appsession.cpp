// The two application sessions and their state machine: posted -> waiting
// (criCommand accepted) -> done (response in) -> idle (released or consumed).
// Worker thread only; the relay answers on the same thread, so no lock.
#include "device/appsession.h"

#include <cstdio>
#include <cstring>

#include "device/crilib.h"
#include "framework/gutils.h"

// Carries one command at a time per session: appSessionPost stores it, and repeated appSessionStep
// calls send it and move the state on. The relay's answer reaches appSessionResponse, which
// records it in the session but leaves the state to the next step. The caller polls
// appSessionIsDone, reads the result, then frees the session with appSessionConsume or
// appSessionRelease. appSessionInit has to come first, because a post is refused without a relay
// handle.
AppSession appSessionDaq GUARDED_BY(mgrPassLock);
AppSession appSessionSplash GUARDED_BY(mgrPassLock);

namespace {

const char kModule[] = "appsession";

constexpr int32_t kRelayValue = 1;
// Warning and failure codes must differ from 0, which the checks below read as "nothing reported
// yet".
constexpr int32_t kWarningUnexpected = 10;
constexpr int32_t kWarningMismatch = 20;
constexpr int32_t kFailureInit = 1;
constexpr int32_t kFailureCommand = 2;

}  // namespace

void appSessionInit(AppSession* session, uint8_t index) {
  if (session == nullptr) return;
  // Clearing also drops any relay handle, so an open session must be closed before it is
  // initialised again.
  std::memset(session, 0, sizeof *session);
  session->index = index;
  const char* peerName = "DAQ";
  session->mode = 1;
  if (index != 0) {
    session->mode = 2;
    peerName = "SPLASH";
  }
  // The relay keeps the session pointer for its callback, so the session must stay in place until
  // appSessionClose.
  if (criInit(peerName, kRelayValue, appSessionResponse, session, &session->relayHandle) != 1) {
    session->failure = kFailureInit;
    session->relayHandle = nullptr;
    Trace(10, "Initiator call to criInit failed.", kModule, __LINE__, OutputPriority::kError);
  }
}

void appSessionClose(AppSession* session) {
  if (session == nullptr) return;
  if (session->relayHandle != nullptr) {
    criClose(session->relayHandle, kRelayValue);
    session->relayHandle = nullptr;
  }
}

bool appSessionPost(AppSession* session, int32_t command, int32_t argument) {
  if (session == nullptr) return false;
  if (session->state != kAppSessionIdle || session->relayHandle == nullptr) return false;
  // Posting 2 makes the mode 2, while posting 7 leaves it alone. The mode changes even if the
  // relay then refuses the command.
  if (command < 3) session->mode = command;
  session->command = command;
  session->argument = argument;
  // A release left from earlier would send this command's session back to idle before its result
  // was read.
  session->released = false;
  session->state = kAppSessionPosted;
  return true;
}

bool appSessionIsIdle(const AppSession* session) {
  return session != nullptr && session->state == kAppSessionIdle;
}

bool appSessionIsDone(const AppSession* session) {
  return session != nullptr && session->state >= kAppSessionDone;
}

// Meaningful once the session is done; until then it may still be the previous command's result.
int32_t appSessionResult(const AppSession* session) {
  return session != nullptr ? session->result : -1;
}

void appSessionConsume(AppSession* session) {
  if (appSessionIsDone(session)) session->state = kAppSessionIdle;
}

void appSessionRelease(AppSession* session) {
  if (session != nullptr) session->released = true;
}

int32_t appSessionMode(const AppSession* session) {
  return session != nullptr ? session->mode : 0;
}

// Moves at most one state per call: with an immediate answer, the first step after a post reaches
// waiting and the second reaches done.
void appSessionStep(AppSession* session) {
  if (session == nullptr) return;
  switch (session->state) {
    case kAppSessionPosted:
      // Both flags are set before criCommand because the callback runs inside it and would
      // otherwise treat the answer as unexpected.
      session->received = false;
      session->awaiting = true;
      // This relay answers inside the call; a later answer is handled too.
      if (criCommand(session->relayHandle, session->command, session->argument) == 1) {
        session->state = kAppSessionWaiting;
      } else {
        session->awaiting = false;
        session->result = -1;
        session->state = kAppSessionDone;
        // Keeps the first failure, so a later one neither replaces it nor traces again.
        if (session->failure == 0) {
          session->failure = kFailureCommand;
          Trace(10, "criCommand() failed.", kModule, __LINE__, OutputPriority::kError);
        }
      }
      break;
    case kAppSessionWaiting:
      if (session->received) {
        session->awaiting = false;
        session->state = kAppSessionDone;
      }
      break;
    case kAppSessionDone:
      if (session->released) session->state = kAppSessionIdle;
      break;
    default:
      break;
  }
}

void appSessionResponse(void* user, int32_t command, int32_t response) {
  AppSession* session = static_cast<AppSession*>(user);
  if (session == nullptr) return;
  char line[160];
  if (!session->received && session->awaiting) {
    if (command == session->command) {
      session->result = response;
      session->received = true;
    } else if (session->responseWarning == 0) {
      // The response is dropped; the session goes on waiting for its own.
      session->responseWarning = kWarningMismatch;
      std::snprintf(line, sizeof line,
                    "criLib cmd received did not match expected value. Expected cmd = %d. "
                    "Received cmd = %d",
                    session->command, command);
      Trace(10, line, kModule, __LINE__, OutputPriority::kWarning);
    }
  } else if (session->responseWarning == 0) {
    // Both warnings share this field, so whichever comes first silences the other too.
    session->responseWarning = kWarningUnexpected;
    std::snprintf(line, sizeof line, "Unexpected criLib cmd response. Cmd = %d. Response = %d",
                  command, response);
    Trace(10, line, kModule, __LINE__, OutputPriority::kWarning);
  }
}
