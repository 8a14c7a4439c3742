// The notices of a named event that a waiter of this process sees while an
// action runs (a request to a service that sets the event and resets it at
// once): the waiter is asleep in its wait before the action starts, since
// a notice reaches only threads already waiting, and a stop event ends the
// wait once the action has returned, or, for an action whose notice comes
// later (a click another program answers), once the first notice has come
// within wait_ms after it and a second has had 300 ms more.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qktest {

// True while the thread of this process sleeps in a futex wait: an event's
// waiter is counted before it sleeps there, so a notice from then on
// reaches it.
bool blocked_in_futex(pid_t tid);

// The notices counted, or -1 when the event does not exist (with a test
// failure).
int count_event_pulses(const std::string& name, const std::function<void()>& action, int wait_ms = 0);

}  // namespace qktest
