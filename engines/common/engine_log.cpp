#include "engine_log.h"

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <string>

#include "platform/paths.h"

namespace {
int g_enabled = 1;
std::FILE* g_target = nullptr;
}  // namespace

void front_log_print(const char* format, ...) {
  if (g_enabled < 1) return;
  std::FILE* out = g_target ? g_target : stdout;
  // Whole lines from several threads stay whole.
  flockfile(out);
  if (g_target) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  std::fprintf(out, "%s: ", qk::eng::kLogTag);
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fputc('\n', out);
  if (g_target) std::fflush(out);
  funlockfile(out);
}

void front_log_print_unless(int condition, const char* message) {
  if (condition == 1) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  front_log_print(message, "");
#pragma GCC diagnostic pop
}

void set_log_target(std::FILE* stream) { g_target = stream; }

void set_log_enabled(unsigned char enabled) { g_enabled = enabled; }

bool front_log_open(std::string_view windows_path, const char* mode) {
  if (!g_target) {
    const std::string path = platform::native_path(windows_path);
    if (std::FILE* f = std::fopen(path.c_str(), mode)) g_target = f;
  }
  return g_target != nullptr;
}
