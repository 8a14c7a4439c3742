// FILETIME clock: one per process (in qorvak_platform.so), so a test's
// setting reaches every library of the process.
#include <time.h>

#include <atomic>

#include "platform/clock.h"

namespace platform {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_value{0};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts January and February as the last months of the year before, so a leap day falls at the
  // end of the counted year.
  y -= m <= 2;
  // Negative years are shifted by 399 because C++ division truncates toward zero: year -1 gives
  // era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the steps give era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 -
  // 719468 is 0.
  return era * 146097 + int64_t(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

int64_t system_time_as_filetime() {
  // The acquire pairs with the release store in set_system_time: a reader that sees the flag set
  // also sees the value stored before it.
  if (g_fixed.load(std::memory_order_acquire)) return g_fixed_value.load(std::memory_order_relaxed);
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFiletimeUnixEpoch;
}

// Returns false and leaves *filetime unwritten when a field is out of range; 29 February passes
// only in leap years.
bool system_time_to_filetime(const SystemTime& t, int64_t* filetime) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!filetime || t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12) return false;
  const int month_days = kDays[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > month_days || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999)
    return false;
  const int64_t days = days_from_civil(t.year, unsigned(t.month), unsigned(t.day));
  const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  *filetime = seconds * 10000000 + int64_t(t.millisecond) * 10000 + kFiletimeUnixEpoch;
  return true;
}

namespace clock_testing {
void set_system_time(std::optional<int64_t> filetime) {
  if (filetime) {
    g_fixed_value.store(*filetime, std::memory_order_relaxed);
    g_fixed.store(true, std::memory_order_release);
  } else {
    g_fixed.store(false, std::memory_order_release);
  }
}
}  // namespace clock_testing

}  // namespace platform
