#include "engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

// Lines are formatted here on the caller, often an audio thread, and
// written by the process's log writer: no lock, no allocation, no file.
namespace {

std::atomic<int> g_enabled{1};
std::atomic<std::FILE*> g_target{nullptr};

// A line longer than this is cut (configuration texts are the longest).
constexpr size_t kLineBytes = 16 * 1024;

// The date and time of the last second this thread stamped: local time
// (libc's time-zone lock and conversion) is worked out once a second, not
// for every line. Initial-exec: no allocation when a thread first logs.
struct StampCache {
  time_t second = -1;
  char text[20];  // "YYYY-MM-DD hh:mm:ss"
};
__attribute__((tls_model("initial-exec"))) thread_local StampCache t_stamp;

// "YYYY-MM-DD hh:mm:ss.mmm " at out; its length.
size_t put_stamp(char* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  StampCache& c = t_stamp;
  if (c.second != now.tv_sec) {
    std::tm t{};
    localtime_r(&now.tv_sec, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::memcpy(c.text, text, sizeof c.text - 1);
    c.second = now.tv_sec;
  }
  std::memcpy(out, c.text, sizeof c.text - 1);
  const int ms = int(now.tv_nsec / 1000000);
  char* p = out + sizeof c.text - 1;
  *p++ = '.';
  *p++ = char('0' + ms / 100);
  *p++ = char('0' + ms / 10 % 10);
  *p++ = char('0' + ms % 10);
  *p++ = ' ';
  return size_t(p - out);
}

// The tag, message and line feed at out (cap bytes free); its length.
size_t put_message(char* out, size_t cap, const char* format, va_list args) {
  const size_t tag = std::strlen(qk::eng::kLogTag);
  std::memcpy(out, qk::eng::kLogTag, tag);
  out[tag] = ':';
  out[tag + 1] = ' ';
  size_t n = tag + 2;
  const int m = std::vsnprintf(out + n, cap - n - 1, format, args);
  if (m > 0) n += size_t(m) < cap - n - 1 ? size_t(m) : cap - n - 2;
  out[n++] = '\n';
  return n;
}

size_t notice_text(char* out, size_t cap, uint64_t dropped, bool stamped) {
  char line[160];
  size_t n = stamped ? put_stamp(line) : 0;
  const int m = std::snprintf(line + n, sizeof line - n, "%s: log queue full: %llu lines dropped\n",
                              qk::eng::kLogTag, static_cast<unsigned long long>(dropped));
  if (m <= 0) return 0;
  n += size_t(m) < sizeof line - n ? size_t(m) : sizeof line - n - 1;
  if (n > cap) n = cap;
  std::memcpy(out, line, n);
  return n;
}
size_t file_notice(char* out, size_t cap, uint64_t dropped) { return notice_text(out, cap, dropped, true); }
size_t stdout_notice(char* out, size_t cap, uint64_t dropped) { return notice_text(out, cap, dropped, false); }

// Frames log through here: the writer runs, and the time zone is read
// (local time reads its file on first use), before their first line.
__attribute__((constructor)) void engine_log_at_load() {
  tzset();
  platform::logw::start();
}

// The notice functions live in this library: nothing that calls them may
// stay queued once it is unloaded.
__attribute__((destructor)) void engine_log_at_unload() {
  if (std::FILE* t = g_target.load(std::memory_order_acquire))
    platform::logw::write_now(t, nullptr, 0, file_notice);
  platform::logw::write_now(stdout, nullptr, 0, stdout_notice);
}

}  // namespace

void front_log_print(const char* format, ...) {
  if (g_enabled.load(std::memory_order_relaxed) < 1) return;
  std::FILE* target = g_target.load(std::memory_order_acquire);
  char line[kLineBytes];
  size_t n = target ? put_stamp(line) : 0;
  va_list args;
  va_start(args, format);
  n += put_message(line + n, sizeof line - n, format, args);
  va_end(args);
  if (target)
    platform::logw::post(target, line, n, file_notice);
  else
    platform::logw::post(stdout, line, n, stdout_notice);
}

void front_log_print_unless(int condition, const char* message) {
  if (condition == 1) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  front_log_print(message, "");
#pragma GCC diagnostic pop
}

void set_log_target(std::FILE* stream) {
  std::FILE* old = g_target.exchange(stream, std::memory_order_acq_rel);
  // The owner of the stream replaced may close it as soon as we return.
  if (old && old != stream) platform::logw::write_now(old, nullptr, 0, file_notice);
}

void set_log_enabled(unsigned char enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

void front_log_flush() { platform::logw::flush(); }

bool front_log_open(std::string_view windows_path, const char* mode) {
  if (!g_target.load(std::memory_order_acquire)) {
    const std::string path = platform::native_path(windows_path);
    if (std::FILE* f = platform::open_nofollow(path, mode)) {
      std::FILE* none = nullptr;
      // Two tasks constructed at once: the first open wins.
      if (!g_target.compare_exchange_strong(none, f, std::memory_order_acq_rel)) std::fclose(f);
    }
  }
  return g_target.load(std::memory_order_acquire) != nullptr;
}
