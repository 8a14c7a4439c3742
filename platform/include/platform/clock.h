// Clocks, local time and process/thread ids.
#pragma once
#include <cstdint>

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

}  // namespace platform
