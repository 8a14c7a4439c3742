#include "LogPrint.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "LogPrintTesting.h"
#include "platform/clock.h"
#include "PipelineDescription.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace micfx {

namespace {

constexpr const char* kLogPath = "C:/QorvakTest/QorvakMicFx.log";
constexpr const char* kLevelNames[] = {"stderr", "emerg", "alert",  "crit",  "error",
                                       "warn",   "notice", "info", "debug", "trace"};

std::atomic<int> g_threshold{6};
std::atomic<FILE*> g_stream{nullptr};
std::atomic<bool> g_level_set{false};        // SetLogLevel has run (InitLog)
std::atomic<bool> g_early_open_tried{false};  // a line before it tried the file
std::mutex g_open_mu;  // opening only; never taken by LogPrint

std::atomic<bool> g_sink_bound{false};
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

// The pipeline writer's line goes to this library's log, as the writer's
// users here expect; set before any capture code runs.
void WriterLine(const char* line) { LogPrint("PipelineDescription", 4, 0, "%s", line); }
const bool g_writer_sink_set = (SetWriterLogSink(&WriterLine), true);

// Appends into a fixed buffer, silently stopping at its end.
struct Out {
  char* p;
  size_t cap;
  size_t n = 0;
  void put(char c) {
    if (n < cap) p[n++] = c;
  }
  bool full() const { return n >= cap; }
};

void put_digits(Out& o, uint64_t v, unsigned base, bool upper, char pad, int width, bool minus) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];
  int len = 0;
  do {
    tmp[len++] = digits[v % base];
    v /= base;
  } while (v != 0);
  const int used = len + (minus ? 1 : 0);
  // A zero pad goes after the sign, a blank pad before it.
  if (minus && pad == '0') o.put('-');
  for (int i = used; i < width; ++i) o.put(pad);
  if (minus && pad != '0') o.put('-');
  while (len > 0) o.put(tmp[--len]);
}

void put_double(Out& o, double v, int precision, char pad, int width) {
  const bool minus = std::signbit(v);
  const double mag = std::fabs(v);
  if (!std::isfinite(mag)) {
    if (minus) o.put('-');
    for (const char* s = std::isnan(mag) ? "nan" : "inf"; *s; ++s) o.put(*s);
    return;
  }
  if (precision > 9) precision = 9;
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  uint64_t whole, frac = 0;
  if (precision < 0) {
    whole = mag < 1.8e19 ? uint64_t(mag) : UINT64_MAX;
  } else {
    const double scaled = std::floor(mag * double(scale) + 0.5);  // half up
    if (scaled < 1.8e19) {
      const uint64_t all = uint64_t(scaled);
      whole = all / scale;
      frac = all % scale;
    } else {
      whole = mag < 1.8e19 ? uint64_t(mag) : UINT64_MAX;
    }
  }
  put_digits(o, whole, 10, false, pad, width, minus);
  if (precision < 0) return;
  o.put('.');
  char tmp[10];
  for (int i = precision - 1; i >= 0; --i, frac /= 10) tmp[i] = char('0' + frac % 10);
  for (int i = 0; i < precision; ++i) o.put(tmp[i]);
}

size_t format_into(char* out, size_t cap, const char* fmt, va_list args) {
  Out o{out, cap};
  for (const char* f = fmt; *f && !o.full(); ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    ++f;
    char pad = ' ';
    if (*f == '0') pad = '0', ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    bool is_unsigned = false, upper = false;
    unsigned base = 10;
    for (; *f == 'u' || *f == 'x' || *f == 'X'; ++f) {
      is_unsigned = true;
      base = *f == 'u' ? 10 : 16;
      upper = *f == 'X';
    }
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
    }
    switch (*f) {
      case '\0':
        return o.n;  // the format ends inside a directive
      case 'd': {
        const int32_t v = va_arg(args, int32_t);
        if (is_unsigned)  // widened with its sign first
          put_digits(o, uint64_t(int64_t(v)), base, upper, pad, width, false);
        else
          put_digits(o, v < 0 ? uint64_t(0) - uint64_t(int64_t(v)) : uint64_t(v), 10, false,
                     pad, width, v < 0);
        break;
      }
      case 'p': {
        const auto v = uint32_t(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        put_digits(o, v, base, upper, pad, width, false);
        break;
      }
      case 'f':
        put_double(o, va_arg(args, double), precision, pad, width);
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        for (s = s ? s : "(null)"; *s && !o.full(); ++s) o.put(*s);
        break;
      }
      default:  // "%%" and anything unknown: the character itself
        o.put(*f);
        break;
    }
  }
  return o.n;
}

size_t format(char* out, size_t cap, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t n = format_into(out, cap, fmt, args);
  va_end(args);
  return n;
}

// "<time> [<level>]  [<tag>] " into out; returns its length.
size_t format_prefix(char* out, size_t cap, const char* level_name, const char* tag) {
  const platform::LocalTime t = platform::local_now();
  return format(out, cap, "%4d-%02d-%02d %02d:%02d:%02d:%04d [%s]  [%s] ", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond, level_name, tag);
}

// The file holds CR LF for every newline of the line.
size_t to_file_text(const char* line, size_t len, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (line[i] == '\n') out[n++] = '\r';
    out[n++] = line[i];
  }
  return n;
}

// The line that stands for lost ones, formatted by the writer thread.
size_t dropped_notice(char* out, size_t cap, uint64_t dropped) {
  char line[256];
  size_t n = format_prefix(line, sizeof line, "warn", "LOG");
  const uint32_t shown = dropped > UINT32_MAX ? UINT32_MAX : uint32_t(dropped);
  n += format(line + n, sizeof line - n - 1, "log queue full: %ud lines dropped", shown);
  line[n++] = '\n';
  char text[2 * sizeof line];
  n = to_file_text(line, n, text);
  if (n > cap) n = cap;
  std::memcpy(out, text, n);
  return n;
}

// create: false opens only a file that exists, so a library that never
// switches logging on leaves no file behind.
void open_log_file(bool create) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_stream.load(std::memory_order_acquire)) return;
  const std::string path = platform::native_path(kLogPath);
  struct stat st {};
  if (!create && ::lstat(path.c_str(), &st) != 0) return;
  // No folder: nothing is created and lines go nowhere.
  FILE* fp = platform::open_nofollow(path, "ab", platform::kLogFileMode);
  g_stream.store(fp, std::memory_order_release);
}

// Before InitLog sets the level, lines up to the initial threshold reach the
// file as well, so the first of them makes it. Tried once: until InitLog
// there is no APO whose audio thread could pay for it, and InitLog opens the
// file again when it switches logging on.
FILE* open_before_init() {
  if (g_level_set.load(std::memory_order_acquire) || g_early_open_tried.exchange(true)) return nullptr;
  open_log_file(true);
  return g_stream.load(std::memory_order_acquire);
}

// Audio threads log through here: the writer runs, the time zone is read
// and the file is open before their first line.
__attribute__((constructor)) void log_at_load() {
  tzset();
  platform::logw::start();
  open_log_file(false);
}

}  // namespace

size_t FormatLogText(char* out, size_t cap, const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  size_t n = format_into(out, cap, fmt, copy);
  va_end(copy);
  return n;
}

void LogPrint(const char* tag, int level, int error_code, const char* fmt, ...) {
  const bool to_file = level <= g_threshold.load(std::memory_order_relaxed);
  const bool to_sink = g_sink_bound.load(std::memory_order_relaxed);
  if (!to_file && !to_sink) return;
  if (!tag) tag = "";
  if (!fmt) fmt = "";

  char line[kLogLineChars];
  const char* name = level >= 0 && level <= 9 ? kLevelNames[level] : "unknown";
  size_t len = format_prefix(line, sizeof line, name, tag);
  const size_t msg_at = len;
  va_list args;
  va_start(args, fmt);
  len += format_into(line + len, sizeof line - len, fmt, args);
  va_end(args);
  const size_t msg_len = len - msg_at;
  if (error_code != 0) {
    char suffix[256];
    const char* text = strerrordesc_np(error_code);
    size_t n = format(suffix, sizeof suffix, "(%d: %s)", error_code, text ? text : "Unknown error");
    if (len + n < sizeof line) {  // all of it and the newline, or nothing
      std::memcpy(line + len, suffix, n);
      len += n;
    }
  }
  if (len == sizeof line) --len;  // the newline takes the last character
  line[len++] = '\n';

  if (to_sink) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (sink()) sink()(tag, level, std::string(line + msg_at, msg_len));
  }
  if (!to_file) return;
  FILE* fp = g_stream.load(std::memory_order_acquire);
  if (!fp) fp = open_before_init();
  if (!fp) return;
  char text[2 * kLogLineChars];
  platform::logw::post(fp, text, to_file_text(line, len, text), dropped_notice);
}

void SetLogLevel(int level) {
  g_level_set.store(true, std::memory_order_release);
  g_threshold.store(level, std::memory_order_relaxed);
  if (level > 0) open_log_file(true);
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  g_sink_bound.store(static_cast<bool>(sink()), std::memory_order_relaxed);
  return old;
}

void log_testing::reset_to_load_state() {
  g_threshold.store(6, std::memory_order_relaxed);
  g_level_set.store(false, std::memory_order_release);
  g_early_open_tried.store(false);
}

FILE* log_testing::exchange_log_stream(FILE* fp) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  platform::logw::flush();
  return g_stream.exchange(fp, std::memory_order_acq_rel);
}

}  // namespace micfx
