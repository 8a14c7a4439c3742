// Process-wide log. Settings are plain values meant to be set once before
// lines are written; each line goes out in one write so lines of different
// threads never mix.
#include "log.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "platform/clock.h"

namespace {

constexpr int kMaxCallbacks = 32;
constexpr size_t kMessageBytes = 4096;  // at most 4095 characters of message

struct Callback {
  log_LogFn fn;
  void* user;
  int level;
};

struct LogState {
  std::atomic<int> level{LOG_TRACE};
  std::atomic<bool> quiet{false};
  std::atomic<FILE*> fp{nullptr};
  log_LockFn lock = nullptr;
  void* lock_user = nullptr;
  Callback callbacks[kMaxCallbacks] = {};
};

LogState g_log;

const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

const char* file_base(const char* file) {
  if (!file) return "(null)";
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // namespace

QK_API const char* log_level_string(int level) {
  if (level < LOG_TRACE || level > LOG_FATAL) return "UNKNOWN";
  return kLevelNames[level];
}

QK_API void log_set_level(int level) { g_log.level = level; }
QK_API void log_set_quiet(int quiet) { g_log.quiet = quiet != 0; }

QK_API int log_add_fp(FILE* fp, int /*level*/) {
  g_log.fp = fp;
  return 0;
}

QK_API void log_set_lock(log_LockFn fn, void* user) {
  g_log.lock = fn;
  g_log.lock_user = user;
}

QK_API int log_add_callback(log_LogFn fn, void* user, int level) {
  for (auto& cb : g_log.callbacks) {
    if (!cb.fn) {
      cb = {fn, user, level};
      return 0;
    }
  }
  return -1;
}

QK_API void log_log(int level, const char* file, int line, const char* fmt, ...) {
  if (g_log.quiet.load(std::memory_order_relaxed) ||
      level < g_log.level.load(std::memory_order_relaxed))
    return;
  const char* base = file_base(file);
  log_LockFn lock = g_log.lock;
  void* lock_user = g_log.lock_user;
  if (lock) lock(1, lock_user);

  char msg[kMessageBytes];
  msg[0] = '\0';
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
  }

  FILE* out = g_log.fp.load();
  if (!out) out = level >= LOG_ERROR ? stderr : stdout;

  const platform::LocalTime t = platform::local_now();
  char line_buf[kMessageBytes + 256];
  int n = snprintf(line_buf, sizeof line_buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d][%d][%s] [%s][%d] %s\n",
                   t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                   platform::process_id(), platform::thread_id(), log_level_string(level), base,
                   line, msg);
  if (n > 0) {
    size_t len = size_t(n) < sizeof line_buf ? size_t(n) : sizeof line_buf - 1;
    if (len == sizeof line_buf - 1) line_buf[len - 1] = '\n';
    fwrite(line_buf, 1, len, out);
    fflush(out);
  }
  if (lock) lock(0, lock_user);
}
