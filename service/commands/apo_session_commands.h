// APOSessionNotification: a capture APO's report of a started stream
// session, or its request for the loudness toast. Wakes the session watch,
// keeps each endpoint's first processing mode and starts the notifier in
// the user's session, publishing the session for its effect toast.
#pragma once
#include <cstdint>

// Registers APOSessionNotification in the command table.
void RegisterApoSessionCommands();

// Seconds since 1970 for the published "apoid"; null restores the system
// clock. Tests place several reports in one second with it.
using UnixSecondsClock = int64_t (*)();
void SetApoSessionClock(UnixSecondsClock clock);
