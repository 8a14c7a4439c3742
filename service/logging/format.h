// printf formatting as the Windows C runtime reads formats, the same on
// every C library: in a wide format %s and %c take wide arguments and %S
// and %C narrow ones; in a narrow format it is the other way round. h marks
// a narrow argument, l and w a wide one; I64, I32 and I are length
// modifiers; %p prints 16 upper-case hex digits; %n writes nothing.
#pragma once
#include <cstdarg>
#include <string>

namespace base::detail {

// Appends the message to out. Narrow text in a wide format is UTF-8. The
// result of a narrow format is its bytes, each widened to one character
// (wide arguments become their UTF-8 bytes first). Numbers follow the C
// runtime locale.
void format_windows(const wchar_t* format, va_list ap, std::wstring& out);
void format_windows(const char* format, va_list ap, std::wstring& out);

}  // namespace base::detail
