/*
 * Formats a printf-style message into a fixed buffer and hands it to the installed sink or,
 * without one, to the platform writer as a line tagged with level, file name and line number.
 */
#include "qk_dsp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/log_writer.h"

namespace qk::dsp {
namespace {

std::atomic<LogSink> g_sink{nullptr};

// The source file's own name: the build's folders say nothing to a reader.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

LogSink set_log_sink(LogSink sink) { return g_sink.exchange(sink); }

void log_line(LogLevel level, const char* file, int line, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A single load serves test and call, so a concurrent set_log_sink(nullptr) cannot null the
  // pointer in between.
  if (const LogSink sink = g_sink.load()) {
    sink(level, file, line, text);
    return;
  }
  char out[sizeof text + 256];
  const int n = std::snprintf(out, sizeof out, "[%s] [%s][%d] %s\n", level == LogLevel::kError ? "ERROR" : "INFO",
                              base_name(file), line, text);
  // snprintf returns the untruncated length, hence the cap.
  if (n > 0)
    platform::logw::post(level == LogLevel::kError ? stderr : stdout, out,
                         size_t(n) < sizeof out ? size_t(n) : sizeof out - 1);
}

}  // namespace qk::dsp
