// The engine log: one process-wide printf-style log per engine library.
// Each engine links this static library into its own shared object (hidden
// visibility), so every engine keeps its own switch and file.
#pragma once

#include <cstdio>
#include <string_view>

// Writes one line: "<tag>: <message>" to the standard output, or with a
// local time stamp to the log file once one is open. Nothing while the
// log is disabled. The line is formatted on the caller and written later
// by the process's log writer (platform/log_writer.h); a line longer than
// 16 KiB is cut.
void front_log_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs message (used as a format with one empty-text argument) unless
// condition is exactly 1.
void front_log_print_unless(int condition, const char* message);

// Replacing a target writes out what was queued for it first, so its
// owner may close it afterwards.
void set_log_target(std::FILE* stream);
void set_log_enabled(unsigned char enabled);

// Returns once every line logged so far is written.
void front_log_flush();

// Opens the engine's log file (a fixed Windows path, mapped into the state
// root) with the given fopen mode (append by default) when no target is
// set yet, without following a symbolic link. The folder is not created;
// a failed open leaves the current target. True when a target is set
// afterwards.
bool front_log_open(std::string_view windows_path, const char* mode = "a+");

namespace qk::eng {
inline constexpr const char* kLogTag = "QORVAK_NS_FRONT";
}  // namespace qk::eng
