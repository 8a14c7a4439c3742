#include "LogPrint.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace micfx {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void LogPrint(const char* tag, int level, int, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (!sink()) return;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string line;
  if (n > 0) {
    std::vector<char> buf(size_t(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, again);
    line.assign(buf.data(), size_t(n));
  }
  va_end(again);
  sink()(tag ? tag : "", level, line);
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace micfx
