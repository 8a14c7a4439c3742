// How the DSP kernels report. They sit below the module host and know no log
// of the libraries that link them: a line goes to the sink the linking
// library installed (a module routes it into its host's log), or else
// through the process's log writer (platform/log_writer.h) to standard
// output, errors to standard error. Either way the caller never waits on a
// file. For set-up and control calls: a line is formatted on the caller's
// stack, never on a per-frame path.
#pragma once

namespace qk::dsp {

enum class LogLevel { kInfo, kError };

// file and line name the kernel's call; text is the formatted message.
using LogSink = void (*)(LogLevel level, const char* file, int line, const char* text);

// Replaces the sink of this copy of the kernels (null: the log writer);
// returns the one it replaces.
LogSink set_log_sink(LogSink sink);

void log_line(LogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qk::dsp

#define QK_DSP_LOG_INFO(...) ::qk::dsp::log_line(::qk::dsp::LogLevel::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define QK_DSP_LOG_ERROR(...) ::qk::dsp::log_line(::qk::dsp::LogLevel::kError, __FILE__, __LINE__, __VA_ARGS__)
