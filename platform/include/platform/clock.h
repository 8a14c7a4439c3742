// Clocks, local time and process/thread ids.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/api.h"

namespace platform {

int64_t monotonic_ns();
// High-resolution counter and its ticks per second.
int64_t perf_counter();
int64_t perf_frequency();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_now();

int process_id();
int thread_id();

// Sleeps the calling thread.
void sleep_ms(int ms);

// System time as a FILETIME: 100 ns units since 1601-01-01 UTC.
inline constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;
// A broken-down UTC time; day_of_week is not read.
struct SystemTime {
  int year, month, day_of_week, day, hour, minute, second, millisecond;
};
// The present time, or the one a test set.
QK_PLATFORM_API int64_t system_time_as_filetime();
// False for a field out of its range (month 1..12, day of the month,
// hour, minute, second, millisecond) or a year before 1601.
QK_PLATFORM_API bool system_time_to_filetime(const SystemTime& time, int64_t* filetime);

namespace clock_testing {
// Fixes the time system_time_as_filetime answers (nullopt: the real clock
// again); process-wide.
QK_PLATFORM_API void set_system_time(std::optional<int64_t> filetime);
}  // namespace clock_testing

}  // namespace platform
