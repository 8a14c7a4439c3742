// The library's own log: one line per call appended to the mapped
// "C:\QorvakTest\QorvakSpeakerExtractionLib.log"; dropped when the folder
// does not exist.
#pragma once
#include <string>

namespace qkvid {

// Returns 0 when the line was written, the opening error code otherwise.
int helper_log_line(const char* file, int line, const void* object, bool trace, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Path of the log file (mapped).
std::string log_path();

// 32-bit wide text (Linux wchar_t) to UTF-8.
std::string wide_to_utf8(const wchar_t* s);

}  // namespace qkvid

#define VID_LOG(...) ::qkvid::helper_log_line(__FILE__, __LINE__, nullptr, false, __VA_ARGS__)
#define VID_LOG_OBJ(obj, ...) ::qkvid::helper_log_line(__FILE__, __LINE__, (obj), false, __VA_ARGS__)
