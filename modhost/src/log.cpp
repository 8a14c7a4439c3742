// Process-wide log. Lines are filtered and formatted on the calling thread
// and handed to the process's log writer (platform/log_writer.h), so the
// audio threads never wait for a file. ERROR and FATAL lines are queued the
// same way (an audio thread may log them too) and the writer writes and
// flushes them without waiting to gather more; log_flush is the way to have
// them on the stream at once. A full queue drops lines; the next
// line written to that stream is preceded by a line saying how many were
// lost.
#include "log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/log_writer.h"

namespace {

constexpr int kMaxCallbacks = 32;
constexpr size_t kMessageBytes = 4096;  // at most 4095 characters of message
constexpr size_t kPrefixBytes = 512;    // time, ids, level, file and line
constexpr size_t kLineBytes = kPrefixBytes + kMessageBytes;

struct Callback {
  log_LogFn fn;
  void* user;
  int level;
};

struct LogState {
  std::atomic<int> level{LOG_TRACE};
  std::atomic<bool> quiet{false};
  // The log file, or none for the standard streams.
  std::atomic<FILE*> fp{nullptr};
  log_LockFn lock = nullptr;
  void* lock_user = nullptr;
  Callback callbacks[kMaxCallbacks] = {};
};

// Trivially destructible: the log keeps working from other libraries'
// static destructors that run after ours.
constinit LogState g_log;

// Process and thread ids cost a system call each (over a microsecond on
// some machines) and every line prints both: keep them. A forked child
// forgets them. Initial-exec: no allocation when a thread first logs.
constinit std::atomic<int> g_pid{0};
__attribute__((tls_model("initial-exec"))) thread_local int t_tid = 0;

int cached_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = platform::process_id();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int cached_tid() {
  if (t_tid == 0) t_tid = platform::thread_id();
  return t_tid;
}

void forget_ids_in_child() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}

// Audio threads log through here: the writer runs, and the time zone is
// read (local time reads its file on first use), before their first line.
__attribute__((constructor)) void log_at_load() {
  pthread_atfork(nullptr, nullptr, forget_ids_in_child);
  tzset();
  platform::logw::start();
}

const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

const char* file_base(const char* file) {
  if (!file) return "(null)";
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

FILE* stream_for(int level) {
  if (FILE* fp = g_log.fp.load(std::memory_order_acquire)) return fp;
  return level >= LOG_ERROR ? stderr : stdout;
}

// "<time> [pid][tid][LEVEL] [file][line] " into out; returns its length.
size_t format_prefix(char* out, int level, const char* base, int line) {
  const platform::LocalTime t = platform::local_now();
  int n = snprintf(out, kPrefixBytes, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d][%d][%s] [%s][%d] ",
                   t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                   cached_pid(), cached_tid(), log_level_string(level), base,
                   line);
  if (n < 0) return 0;
  return size_t(n) < kPrefixBytes ? size_t(n) : kPrefixBytes - 1;
}

// The line that stands for lost ones; formatted by the writer.
size_t dropped_notice(char* out, size_t cap, uint64_t dropped) {
  char line[kPrefixBytes + 96];
  size_t n = format_prefix(line, LOG_WARN, file_base(__FILE__), __LINE__);
  int m = snprintf(line + n, sizeof line - n, "log queue full: %llu lines dropped\n",
                   static_cast<unsigned long long>(dropped));
  if (m <= 0) return 0;
  n += size_t(m) < sizeof line - n ? size_t(m) : sizeof line - n - 1;
  if (n > cap) n = cap;
  memcpy(out, line, n);
  return n;
}

}  // namespace

QK_API const char* log_level_string(int level) {
  if (level < LOG_TRACE || level > LOG_FATAL) return "UNKNOWN";
  return kLevelNames[level];
}

QK_API void log_set_level(int level) { g_log.level = level; }
QK_API void log_set_quiet(int quiet) { g_log.quiet = quiet != 0; }

QK_API int log_add_fp(FILE* fp, int /*level*/) {
  FILE* old = g_log.fp.exchange(fp, std::memory_order_acq_rel);
  // The owner of the stream replaced may close it as soon as we return:
  // its queued lines, and the notice of lines it lost last, go in now.
  if (old && old != fp)
    platform::logw::write_now(old, nullptr, 0, dropped_notice);
  else
    platform::logw::flush();
  return 0;
}

QK_API void log_flush(void) { platform::logw::flush(); }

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

  char text[kLineBytes + 1];
  size_t len = format_prefix(text, level, base, line);
  size_t msg = 0;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(text + len, kMessageBytes, fmt, ap);
    va_end(ap);
    if (m > 0) msg = size_t(m) < kMessageBytes ? size_t(m) : kMessageBytes - 1;
  }
  len += msg;
  text[len++] = '\n';

  FILE* out = stream_for(level);
  if (level >= LOG_ERROR)
    platform::logw::post_prompt(out, text, len, dropped_notice);
  else
    platform::logw::post(out, text, len, dropped_notice);
  if (lock) lock(0, lock_user);
}
