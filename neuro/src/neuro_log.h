// The inference engine's own diagnostic log. Off until an engine finds one of
// the debug folders; the settings are process-wide and every engine and
// strategy writes through write_log. Formats are UTF-8 printf formats.
#pragma once
#include <cstdio>
#include <string>

namespace neuro {

// Writes one line: header (local time, thread id, low 32 bits of `object`,
// source unit and line), "(TRACE) " for trace lines, the message and "\n".
// The line is formatted here and written by the process's log writer
// (platform/log_writer.h); trace lines are on the file when the call
// returns. Returns 0 when logging is off or the line was handed over,
// ENOBUFS when the writer's queue dropped it, else the error of opening
// the file (when no file is kept open, each line opens, writes and closes
// it here).
int write_log(const char* source_file, int line, const void* object, bool trace, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// One line, without the trace marker, to "C:\QorvakVPU\qorvak_vpu_<instance>.log";
// each instance's file is opened on its first line and kept open.
void write_instance_log(const char* source_file, int line, const void* object, bool trace, int instance,
                        const char* format, ...) __attribute__((format(printf, 6, 7)));

void set_log_enabled(bool enabled);
// Sets the file lines go to; an open file already set is closed, and the new
// path is opened once (append) and kept open.
void set_log_path(const std::string& path);
// Sets all four at once; the log takes ownership of `open_file` (may be null:
// the file at the path is then opened for each line).
void set_log_settings(FILE* open_file, bool enabled, bool no_header, bool console_colours);
void enable_log();

// What an engine constructor does: switch the log on when "C:\QorvakTest\"
// or "C:\QorvakVPU\" exists (the second wins) and write "open text log.".
void switch_log_on_by_folders();

// Closes every file and returns the settings to their initial values.
void reset_log();

}  // namespace neuro

#define NEURO_LOG(unit, obj, trace, ...) ::neuro::write_log(unit, __LINE__, obj, trace, __VA_ARGS__)
