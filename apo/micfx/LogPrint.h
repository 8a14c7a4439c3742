// The capture APO's log: one line per call, "<time> [<level>]  [<tag>] <message>",
// appended to C:/QorvakTest/QorvakMicFx.log when the level is at or below the
// process threshold. Lines are composed on the caller's stack and queued to
// the process's log writer, so any thread may log, the audio thread too.
//
// Format texts follow the APO's own directives, not printf's: "%ud" is an
// unsigned decimal, "%xd"/"%Xd" hexadecimal, "%p" the low 32 bits of a
// pointer, "%f" without a precision the whole part only; see FormatLogText.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

namespace micfx {

// Receives every line's message (whatever its level) while bound; tests
// read the engine's lines through it.
using LogSink = std::function<void(const std::string& tag, int level, const std::string& line)>;

// error_code: an errno value whose text is appended, or 0.
// The format attribute checks the arguments' types: every directive the
// APO's texts use takes the argument printf's would.
void LogPrint(const char* tag, int level, int error_code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The threshold: a line is written when its level is at most this (6 when
// the library is loaded; lines before the first call reach the file only if
// it exists). A level above 0 also opens the log file if it is not open yet,
// so callers set it from a thread that may block.
void SetLogLevel(int level);

// Replaces the sink; returns the one it replaced.
LogSink SetLogSink(LogSink sink);

// Formats fmt with the APO's directives into out (at most cap bytes, no
// terminator); returns the length written.
size_t FormatLogText(char* out, size_t cap, const char* fmt, va_list args);

// Longest line, its closing newline included.
inline constexpr size_t kLogLineChars = 4096;

}  // namespace micfx
