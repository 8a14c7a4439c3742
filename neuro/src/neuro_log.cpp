#include "neuro_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"

namespace neuro {
namespace {

// Where lines go. A target is never changed once published: engine loads on
// one thread switch the log while engines on other threads write, so writers
// read the switch and the target through atomics and take no lock; the
// setters serialise among themselves. Targets and their files stay until
// reset_log, since a writer may still hold an older one.
struct LogTarget {
  std::string path;
  FILE* open_file = nullptr;
  bool no_header = false;
  bool console_colours = false;
};

struct LogSettings {
  LogTarget initial;
  std::atomic<bool> enabled{false};
  std::atomic<const LogTarget*> target{&initial};
  std::mutex change;
  std::vector<std::unique_ptr<LogTarget>> targets;
  std::vector<FILE*> files;  // every file a target has held
};

LogSettings& settings() {
  static LogSettings s;
  return s;
}

// Publishes the target with these values, reusing an equal one; under `change`.
void publish(LogSettings& s, const std::string& path, FILE* f, bool no_header, bool colours) {
  for (const auto& t : s.targets)
    if (t->path == path && t->open_file == f && t->no_header == no_header && t->console_colours == colours) {
      s.target.store(t.get(), std::memory_order_release);
      return;
    }
  s.targets.push_back(std::make_unique<LogTarget>(LogTarget{path, f, no_header, colours}));
  s.target.store(s.targets.back().get(), std::memory_order_release);
}

// The file kept for a path, opened once (append) on first use; under `change`.
FILE* file_for(LogSettings& s, const std::string& path) {
  if (path.empty()) return nullptr;
  for (const auto& t : s.targets)
    if (t->path == path && t->open_file) return t->open_file;
  FILE* f = platform::open_nofollow(path, "a");
  if (f) s.files.push_back(f);
  return f;
}

std::map<int, FILE*>& instance_files() {
  static std::map<int, FILE*> m;
  return m;
}

// A line longer than this is cut.
constexpr size_t kLineBytes = 16 * 1024;

// One formatted line; lines are built on the caller and written by the
// process's log writer.
struct Line {
  char text[kLineBytes];
  size_t len = 0;

  void add(const char* s) {
    const size_t n = std::min(std::strlen(s), sizeof text - 1 - len);
    std::memcpy(text + len, s, n);
    len += n;
  }
  void header(const char* source_file, int line, const void* object) {
    platform::LocalTime t = platform::local_now();
    auto low = uint32_t(reinterpret_cast<uintptr_t>(object));
    const int n = std::snprintf(text + len, sizeof text - 1 - len, "%04d-%02d-%02d %02d:%02d:%02d.%03d %d %08X (%s:%d): ",
                                t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                                platform::thread_id(), unsigned(low), source_file ? source_file : "", line);
    if (n > 0) len += std::min(size_t(n), sizeof text - 2 - len);
  }
  void message(const char* format, va_list ap) {
    const int n = std::vsnprintf(text + len, sizeof text - 1 - len, format, ap);
    if (n > 0) len += std::min(size_t(n), sizeof text - 2 - len);
    text[len++] = '\n';
  }
};

// Trace lines mark the engine's life and its failures: they are on the
// file when the call returns, so they survive a crash that follows.
// False when the line was dropped (the writer's queue was full).
bool write_line(FILE* f, const Line& l, bool trace) {
  if (!trace) return platform::logw::post(f, l.text, l.len);
  platform::logw::write_now(f, l.text, l.len);
  return true;
}

bool folder_exists(const char* windows_path) {
  struct stat st;
  return ::stat(platform::native_path(windows_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int write_log(const char* source_file, int line, const void* object, bool trace, const char* format, ...) {
  LogSettings& s = settings();
  if (!s.enabled.load(std::memory_order_acquire)) return 0;
  const LogTarget& t = *s.target.load(std::memory_order_acquire);
  Line l;
  if (!t.no_header) l.header(source_file, line, object);
  if (trace) l.add("(TRACE) ");
  va_list ap;
  va_start(ap, format);
  l.message(format, ap);
  va_end(ap);
  // No file kept open (its open failed, or the settings gave none): each
  // line opens the path itself, here, and the result tells how it went.
  FILE* own = nullptr;
  if (!t.open_file) {
    own = platform::open_nofollow(t.path, "a");
    if (!own) return errno ? errno : EIO;
  }
  if (t.console_colours) {
    static const char kOn[2][6] = {"\x1b[91m", "\x1b[32m"};
    platform::logw::post(stdout, kOn[trace], std::strlen(kOn[trace]));
  }
  int result = 0;
  if (own) {
    std::fwrite(l.text, 1, l.len, own);
    if (std::fclose(own) != 0) result = errno ? errno : EIO;
  } else if (!write_line(t.open_file, l, trace)) {
    result = ENOBUFS;
  }
  if (t.console_colours) platform::logw::post(stdout, "\x1b[37m", 5);
  return result;
}

void write_instance_log(const char* source_file, int line, const void* object, bool trace, int instance,
                        const char* format, ...) {
  LogSettings& s = settings();
  if (!s.enabled.load(std::memory_order_acquire)) return;
  const LogTarget& t = *s.target.load(std::memory_order_acquire);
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
  Line l;
  if (!t.no_header) l.header(source_file, line, object);
  va_list ap;
  va_start(ap, format);
  l.message(format, ap);
  va_end(ap);
  write_line(f, l, trace);
}

void set_log_enabled(bool enabled) { settings().enabled.store(enabled, std::memory_order_release); }

void set_log_path(const std::string& path) {
  LogSettings& s = settings();
  std::lock_guard<std::mutex> hold(s.change);
  const LogTarget& cur = *s.target.load(std::memory_order_relaxed);
  // Every engine constructor sets the path again: keep the file it already has.
  if (cur.open_file && path == cur.path) return;
  // Opened once per path: a per-frame line must not pay for an open and a close.
  publish(s, path, file_for(s, path), cur.no_header, cur.console_colours);
}

void set_log_settings(FILE* open_file, bool enabled, bool no_header, bool console_colours) {
  LogSettings& s = settings();
  {
    std::lock_guard<std::mutex> hold(s.change);
    const LogTarget& cur = *s.target.load(std::memory_order_relaxed);
    bool known = open_file == nullptr;
    for (FILE* f : s.files) known = known || f == open_file;
    if (!known) s.files.push_back(open_file);
    publish(s, cur.path, open_file, no_header, console_colours);
  }
  s.enabled.store(enabled, std::memory_order_release);
}

void enable_log() { settings().enabled.store(true, std::memory_order_release); }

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
  {
    std::lock_guard<std::mutex> hold(s.change);
    s.enabled.store(false, std::memory_order_release);
    s.target.store(&s.initial, std::memory_order_release);
    s.targets.clear();
    for (FILE* f : s.files) platform::logw::close(f);
    s.files.clear();
  }
  for (auto& [k, f] : instance_files())
    if (f) platform::logw::close(f);
  instance_files().clear();
}

}  // namespace neuro
