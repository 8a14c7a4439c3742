/*
 * Thin wrappers over the system's clocks, ids and sleep; they share no state.
 */
#include "platform/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

int64_t monotonic_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t perf_counter() { return monotonic_ns(); }
// Matches perf_counter, which counts nanoseconds; the two must change together.
int64_t perf_frequency() { return 1000000000; }

LocalTime local_now() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
          t.tm_min,         t.tm_sec,     int(ts.tv_nsec / 1000000)};
}

int process_id() { return int(::getpid()); }
int thread_id() { return int(::syscall(SYS_gettid)); }

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into ts, so a sleep interrupted by a signal
  // resumes instead of starting over.
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace platform
