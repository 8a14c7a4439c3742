// The APO log entry point. Lines go to a replaceable sink (the APO log file
// belongs to the shell; tests capture the lines).
#pragma once
#include <functional>
#include <string>

namespace micfx {

using LogSink = std::function<void(const std::string& tag, int level, const std::string& line)>;

// Formats printf-style and hands the line to the sink (none: dropped).
void LogPrint(const char* tag, int level, int reserved, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Replaces the sink; returns the one it replaced.
LogSink SetLogSink(LogSink sink);

}  // namespace micfx
