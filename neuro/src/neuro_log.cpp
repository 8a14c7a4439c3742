#include "neuro_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace neuro {
namespace {

struct LogSettings {
  bool enabled = false;
  std::string path;
  FILE* open_file = nullptr;
  bool no_header = false;
  bool console_colours = false;
};

LogSettings& settings() {
  static LogSettings s;
  return s;
}

std::map<int, FILE*>& instance_files() {
  static std::map<int, FILE*> m;
  return m;
}

void write_header(FILE* f, const char* source_file, int line, const void* object) {
  platform::LocalTime t = platform::local_now();
  auto low = uint32_t(reinterpret_cast<uintptr_t>(object));
  std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d.%03d %d %08X (%s:%d): ", t.year, t.month, t.day, t.hour,
               t.minute, t.second, t.millisecond, platform::thread_id(), unsigned(low),
               source_file ? source_file : "", line);
}

bool folder_exists(const char* windows_path) {
  struct stat st;
  return ::stat(platform::native_path(windows_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int write_log(const char* source_file, int line, const void* object, bool trace, const char* format, ...) {
  LogSettings& s = settings();
  if (!s.enabled) return 0;
  FILE* f = s.open_file;
  bool opened_here = false;
  if (!f) {
    f = platform::open_nofollow(s.path, "a");
    if (!f) return errno ? errno : EIO;
    opened_here = true;
  }
  if (s.console_colours) std::fputs(trace ? "\x1b[32m" : "\x1b[91m", stdout);
  if (!s.no_header) write_header(f, source_file, line, object);
  if (trace) std::fputs("(TRACE) ", f);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fputc('\n', f);
  if (s.console_colours) std::fputs("\x1b[37m", stdout);
  int rc = opened_here ? std::fclose(f) : std::fflush(f);
  return rc == 0 ? 0 : (errno ? errno : EIO);
}

void write_instance_log(const char* source_file, int line, const void* object, bool trace, int instance,
                        const char* format, ...) {
  LogSettings& s = settings();
  if (!s.enabled) return;
  auto& files = instance_files();
  FILE*& f = files[instance];
  if (!f) {
    std::string path = platform::native_path("C:\\QorvakVPU\\qorvak_vpu_" + std::to_string(instance) + ".log");
    f = platform::open_nofollow(path, "a");
    if (!f) {
      files.erase(instance);
      return;
    }
  }
  if (!s.no_header) write_header(f, source_file, line, object);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fflush(f);
}

void set_log_enabled(bool enabled) { settings().enabled = enabled; }

void set_log_path(const std::string& path) {
  LogSettings& s = settings();
  // Every engine constructor sets the path again: keep the file it already has.
  if (s.open_file && path == s.path) return;
  if (s.open_file) std::fclose(s.open_file);
  s.path = path;
  // Opened once here: a per-frame line must not pay for an open and a close.
  s.open_file = path.empty() ? nullptr : platform::open_nofollow(path, "a");
}

void set_log_settings(FILE* open_file, bool enabled, bool no_header, bool console_colours) {
  LogSettings& s = settings();
  if (s.open_file && s.open_file != open_file) std::fclose(s.open_file);
  s.open_file = open_file;
  s.enabled = enabled;
  s.no_header = no_header;
  s.console_colours = console_colours;
}

void enable_log() { settings().enabled = true; }

void switch_log_on_by_folders() {
  static const char* const kUnit = "inference_engine\\qorvak_ie_gna.cpp";
  if (folder_exists("C:\\QorvakTest\\")) {
    set_log_enabled(true);
    set_log_path(platform::native_path("C:\\QorvakTest\\qorvak_vpu.log"));
    write_log(kUnit, __LINE__, nullptr, false, "open text log.");
  }
  if (folder_exists("C:\\QorvakVPU\\")) {
    set_log_enabled(true);
    set_log_path(platform::native_path("C:\\QorvakVPU\\qorvak_vpu.log"));
    write_log(kUnit, __LINE__, nullptr, false, "open text log.");
  }
}

void reset_log() {
  LogSettings& s = settings();
  if (s.open_file) std::fclose(s.open_file);
  s = LogSettings{};
  for (auto& [k, f] : instance_files())
    if (f) std::fclose(f);
  instance_files().clear();
}

}  // namespace neuro
