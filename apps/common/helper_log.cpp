#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <locale>
#include <mutex>
#include <string>

#include "RegistryHelper.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "user_session.h"

namespace helper {
namespace {

std::atomic<Program> g_program{Program::kSessionWatcher};
std::atomic<bool> g_enabled{false};
std::once_flag g_locale_once;

const char* file_name(Program p) {
  switch (p) {
    case Program::kNotifier:
      return "QorvakService_SettingNotify.log";
    case Program::kSessionWatcher:
      return "QorvakService-AudioManager.log";
    case Program::kRegistryUtility:
      return "qorvak_hivetool.log";
  }
  return "";
}

// The user's locale for the programs that ask for it. Set once, not per
// line: changing the locale while other threads format text is a race.
void set_user_locale(Program p) {
  std::call_once(g_locale_once, [p] {
    if (p == Program::kNotifier) {
      std::setlocale(LC_ALL, "");
    } else if (p == Program::kRegistryUtility) {
      try {
        std::locale::global(std::locale(""));
      } catch (const std::runtime_error&) {
        // An unknown LANG keeps the classic locale.
      }
    }
  });
}

// Records of the libraries the programs link, as lines of their own log.
void library_sink(int, const char* file, int line, const char*, const char* message) {
  HelperLogLine(file, line, 0, false, "%s", message);
}

}  // namespace

void UseHelperLog(Program program) {
  g_program.store(program);
  shared_memory_log::set_sink(library_sink);
  registry_log::set_sink(library_sink);
}

void SetLogEnabled(bool on) { g_enabled.store(on); }

std::string LogFilePath() {
  return platform::native_path(std::string("C:\\QorvakTest\\") + file_name(g_program.load()));
}

void HelperLogLine(const char* file, int line, uint32_t tag, bool trace, const char* format, ...) {
  const Program program = g_program.load();
  if (program == Program::kRegistryUtility && !g_enabled.load()) return;
  set_user_locale(program);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  std::string source = file ? file : "";
  if (program == Program::kRegistryUtility) source = std::string(platform::base_name(source));

  char prefix[512];
  std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s(%d) %d %d %08X ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, int(now.tv_nsec / 1000000), source.c_str(), line, int(::getpid()),
                int(::syscall(SYS_gettid)), tag);
  char message[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  std::string text = std::string(prefix) + (trace ? "(TRACE) " : "") + message + "\n";

  // Opened for each line, so that programs and threads may append to one
  // file; the folder is never made: without it nothing is logged.
  FILE* f = platform::open_nofollow(LogFilePath(), "ab");
  if (!f) return;
  if (program == Program::kRegistryUtility) {
    const std::u16string units = platform::utf8_to_utf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
      bytes.push_back(char(u & 0xFF));
      bytes.push_back(char(u >> 8));
    }
    text = std::move(bytes);
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace helper
