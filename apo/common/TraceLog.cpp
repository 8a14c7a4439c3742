/*
 * Composes log lines and queues them to the process's log writer, keeping the opening of the file
 * apart from the writing. SetEnabled and Reopen lead to Open, which publishes the file pointer.
 * Print goes through Write, which loads that pointer without a lock and drops the line while it is
 * null.
 */
#include "TraceLog.h"
#include <algorithm>

#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace apotrace {
namespace {

// The format with every "%S" (after its flags, width and precision) made
// "%s"; false when it does not fit.
bool NarrowDirectives(const char* fmt, char* out, size_t cap) {
  size_t n = 0;
  for (const char* f = fmt; *f; ++f) {
    if (n + 1 >= cap) return false;
    out[n++] = *f;
    if (*f != '%') continue;
    // Passes over flags, width and precision, so "%-5S" becomes "%-5s". In "%%S" the second
    // percent sign ends the directive, and the S stays as it is.
    for (++f; *f && std::strchr("-+ #0123456789.*lhzjt", *f); ++f) {
      if (n + 1 >= cap) return false;
      out[n++] = *f;
    }
    if (!*f) break;
    if (n + 1 >= cap) return false;
    out[n++] = *f == 'S' ? 's' : *f;
  }
  out[n] = '\0';
  return true;
}

__attribute__((constructor)) void trace_log_at_load() {
  // Audio threads log through the writer: it runs, and the time zone is
  // read, before their first line.
  tzset();
  platform::logw::start();
}

}  // namespace

void TraceLog::Open() {
  std::lock_guard<std::mutex> lock(open_mu_);
  // Without this check a second call would replace the open file and lose its handle.
  if (file_.load(std::memory_order_acquire)) return;
  file_.store(platform::open_nofollow(platform::native_path(path_), "a", platform::kLogFileMode), std::memory_order_release);
}

void TraceLog::SetEnabled(bool on) {
  enabled_.store(on, std::memory_order_relaxed);
  if (on) Open();
}

void TraceLog::Reopen() {
  if (Enabled()) Open();
}

void TraceLog::Write(const char* source_file, int line, uint32_t context, bool trace, const char* fmt,
                     va_list args) {
  if (!Enabled()) return;
  FILE* fp = file_.load(std::memory_order_acquire);
  if (!fp) return;
  char text[kLineChars];
  const platform::LocalTime t = platform::local_now();
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d %d %d %08X (%s:%d): ", t.year,
                        t.month, t.day, t.hour, t.minute, t.second, t.millisecond, platform::process_id(),
                        platform::thread_id(), context, source_file ? source_file : "", line);
  if (n < 0) return;
  // snprintf returns the length it wanted, not what it stored, so the value is held to the 4095
  // characters the buffer can contain.
  size_t len = std::min(size_t(n), sizeof text - 1);
  if (trace && len + 8 < sizeof text) {
    std::memcpy(text + len, "(TRACE) ", 8);
    len += 8;
  }
  char narrowed[1024];
  // A format too long for narrowed leaves a line with its prefix but no message.
  if (fmt && NarrowDirectives(fmt, narrowed, sizeof narrowed)) {
    const int m = std::vsnprintf(text + len, sizeof text - len, narrowed, args);
    if (m > 0) len = std::min(len + size_t(m), sizeof text - 1);
  }
  // A full line gives up its last character to make room for the newline.
  if (len == sizeof text - 1) --len;
  text[len++] = '\n';
  platform::logw::post(fp, text, len);
}

void TraceLog::Print(const char* source_file, int line, uint32_t context, bool trace, const char* fmt, ...) {
  if (!Enabled()) return;
  va_list args;
  va_start(args, fmt);
  Write(source_file, line, context, trace, fmt, args);
  va_end(args);
}

void TraceLog::CloseForTesting() {
  std::lock_guard<std::mutex> lock(open_mu_);
  // The pointer is cleared before the close, so a later Write finds null and a later Open can open
  // the file again.
  if (FILE* fp = file_.exchange(nullptr)) platform::logw::close(fp);
}

}  // namespace apotrace
