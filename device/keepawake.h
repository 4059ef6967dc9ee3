// Keeps the computer from suspending while the DAQX stream is open.
// Never blocks for long: where the platform service is missing the request
// fails at once. The first refusal of a run traces one line saying that the
// machine may suspend while the stream is open; later refusals say nothing.
#pragma once

// Asks the system to keep running; true when the request was granted.
// Idempotent: a second request while one is held keeps the one held.
bool keepAwakeRequest();
// Withdraws the request; does nothing when none is held.
void keepAwakeRelease();
// Whether a request is held (for tests and status).
bool keepAwakeHeld();
