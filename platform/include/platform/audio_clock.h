// The audio clock: one per process, shared by every stream of a run, the
// capture and loopback readers and the host's echo reference.
//
// In real time it is the wall time since start(); in fast mode it is a
// virtual time the host moves to the end of each period before handing that
// period's buffers to the streams, so whatever the period delivers is
// readable while its buffers are processed.
#pragma once
#include <cstdint>

#include "platform/api.h"

namespace platform::audio_clock {

// Starts (or restarts) the clock at 0.
QK_PLATFORM_API void start(bool fast);
QK_PLATFORM_API bool fast();
// Nanoseconds since start(); 0 before it.
QK_PLATFORM_API int64_t now_ns();
// Fast mode only: moves the virtual time forward (never back) to t_ns.
QK_PLATFORM_API void advance_to(int64_t t_ns);

}  // namespace platform::audio_clock
