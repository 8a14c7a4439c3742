// Logger of the service program. A record is one line: local time, process
// and thread ids, severity name, source file, line and function tag, then a
// printf-style message. It goes to an hourly log file, to standard output
// (coloured) or to an in-memory ring of the last 1000 records that can be
// dumped to a file on request.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/clock.h"

using LogSeverity = int32_t;

constexpr LogSeverity LS_VERBOSE = -1;
constexpr LogSeverity LS_INFO = 0;
constexpr LogSeverity LS_WARNING = 1;
constexpr LogSeverity LS_ERROR = 2;
constexpr LogSeverity LS_FATAL = 3;
// Outside the named severities: always written, whatever the minimum level.
constexpr LogSeverity LS_TRACE = 5;

// Destination bits.
constexpr int32_t LOG_TO_FILE = 1;
constexpr int32_t LOG_TO_STDOUT = 2;
constexpr int32_t LOG_TO_MEMORY = 4;

// Number of records the ring keeps.
constexpr size_t kLogRingSize = 1000;
// Longest message kept whole; longer ones become their first
// kLogMessageMax - 2 characters followed by "...".
constexpr size_t kLogMessageMax = 102399;

struct LoggingSettings {
  // Builds the settings from the ASPIA_* environment variables.
  LoggingSettings();

  int32_t destinations = 0;
  LogSeverity min_log_level = LS_FATAL;
  std::wstring log_dir;  // Windows or native path; empty = default folder
  uint64_t max_log_file_size = 104857600;
  uint64_t max_log_file_age = 14;  // days; 0 = no clean-up by age
  uint64_t max_log_files = 10;     // 0 = no clean-up by count
};

// Applies the settings and opens the log file when one is needed. True when
// no file is needed or it was opened.
bool InitLogging(const LoggingSettings& settings);

// The severity filter; a record failing it is never built.
bool LogIsOn(LogSeverity severity);

// "VERBOSE", "INFO", "WARNING", "ERROR", "FATAL" or "UNKNOWN".
const char* LogSeverityName(LogSeverity severity);

// One record being built; the destructor emits it.
class LogLine {
 public:
  LogLine(const char* file, int line, const char* function, LogSeverity severity);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // For appending text directly (classic locale).
  std::wostream& stream() { return text_; }
  LogSeverity severity() const { return severity_; }

 private:
  LogSeverity severity_;
  std::wostringstream text_;
};

// Append a printf-formatted message, formats read as the Windows C runtime
// reads them (logging/format.h): in LogPrintW %s takes a wide string and %S
// a narrow (UTF-8) one; in LogPrintA %s takes a narrow string and each byte
// of the result becomes one character. Messages longer than kLogMessageMax
// are cut.
void LogPrintW(LogLine& line, const wchar_t* format, ...);
void LogPrintA(LogLine& line, const char* format, ...);

// Writes the ring, oldest first, to <stem>-YYYYMMDD-HH.log in folder (or the
// logger's folder, or the default one); that folder becomes the logger's.
void DumpMemoryLog(const std::wstring& folder);

// The same dump into a folder a client named (already mapped, below the
// state root): at most the folder itself is made, and only inside one that
// exists; nothing is opened through a symbolic link, the logger's folder
// stays as it is, and nothing is written while file logging is on. True when
// the file was written.
bool DumpMemoryLogInto(const std::string& native_dir);

// Text a client sent, fit to stand inside one record: CR and LF become
// "\r" and "\n", every other control byte (C0, DEL, C1) "\xNN", so the
// text can never start a record of its own.
std::string LogSafeText(std::string_view text);

// The logging set-up of the service start and of the EnableLog command:
// user's default locale (classic when it cannot be made), settings from the
// environment, every severity, and either the log file in C:\QorvakTest or
// the ring only.
bool SetUpServiceLogging(bool to_file);

namespace base {

// Writes "Logging finished" (when INFO passes and any destination is set)
// and closes the log file; settings stay.
void shutdown_logging();

// Source of local time for prefixes and file names; null restores the
// system clock. Tests set a fixed clock.
using LogClock = platform::LocalTime (*)();
void set_log_clock(LogClock clock);

// Text conversions between UTF-8 and wide characters (code points).
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);

}  // namespace base

// One record: the arguments are evaluated only when the severity passes.
#define SVC_LOGW(severity, tag, ...)                          \
  do {                                                        \
    if (::LogIsOn(severity)) {                                \
      ::LogLine svc_log_line_(__FILE__, __LINE__, tag, severity); \
      ::LogPrintW(svc_log_line_, __VA_ARGS__);                \
    }                                                         \
  } while (0)

#define SVC_LOGA(severity, tag, ...)                          \
  do {                                                        \
    if (::LogIsOn(severity)) {                                \
      ::LogLine svc_log_line_(__FILE__, __LINE__, tag, severity); \
      ::LogPrintA(svc_log_line_, __VA_ARGS__);                \
    }                                                         \
  } while (0)
