// The two application sessions, "DAQ" (index 0) and "SPLASH" (index 1): each
// posts numbered commands through the command relay and waits for the
// response. States: 0 idle, 1 posted, 50 waiting, 100 done.
// Worker thread only: the loop's pass, under mgrPassLock; no lock of their
// own (the relay answers on the same thread).
#pragma once

#include <cstdint>
#include "hostlink/mgrwake.h"

struct AppSession {
  int32_t state;            // 0 idle, 1 posted, 50 waiting, 100 done
  int32_t command;          // the command last posted
  int32_t argument;         // handed to criCommand unchanged
  int32_t result;           // the response; -1 when criCommand failed
  int32_t mode;             // last of commands 1 and 2 posted; start 1 (DAQ), 2 (SPLASH)
  int32_t failure;          // 0; 1 criInit failed; 2 a criCommand failed (sticky)
  int32_t responseWarning;  // 0; 10 unexpected response; 20 wrong command (sticky)
  void* relayHandle;        // from criInit; null when none
  bool awaiting;            // a criCommand call is outstanding
  bool received;            // the current command's response has arrived
  uint8_t index;            // 0 or 1
  bool released;            // a done session returns to idle at its next step
};

constexpr int32_t kAppSessionIdle = 0;
constexpr int32_t kAppSessionPosted = 1;
constexpr int32_t kAppSessionWaiting = 50;
constexpr int32_t kAppSessionDone = 100;

// The two sessions, in static storage.
extern AppSession appSessionDaq GUARDED_BY(mgrPassLock);  // index 0
extern AppSession appSessionSplash GUARDED_BY(mgrPassLock);  // index 1

void appSessionInit(AppSession* session, uint8_t index) REQUIRES(mgrPassLock);
void appSessionClose(AppSession* session) REQUIRES(mgrPassLock);
bool appSessionPost(AppSession* session, int32_t command, int32_t argument) REQUIRES(mgrPassLock);
bool appSessionIsIdle(const AppSession* session) REQUIRES(mgrPassLock);
bool appSessionIsDone(const AppSession* session) REQUIRES(mgrPassLock);
int32_t appSessionResult(const AppSession* session) REQUIRES(mgrPassLock);
void appSessionConsume(AppSession* session) REQUIRES(mgrPassLock);
void appSessionRelease(AppSession* session) REQUIRES(mgrPassLock);
int32_t appSessionMode(const AppSession* session) REQUIRES(mgrPassLock);
void appSessionStep(AppSession* session) REQUIRES(mgrPassLock);
// The relay's response callback; user is the session.
void appSessionResponse(void* user, int32_t command, int32_t response);
