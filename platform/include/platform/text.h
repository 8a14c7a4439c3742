// UTF-8 inside a process, UTF-16 wherever a Windows interface carries wide
// text (registry data, shared buffers).
#pragma once
#include <string>
#include <string_view>

#include "platform/api.h"

namespace platform {

// Malformed input becomes U+FFFD; nothing is dropped silently.
QK_PLATFORM_API std::u16string utf8_to_utf16(std::string_view s);
QK_PLATFORM_API std::string utf16_to_utf8(std::u16string_view s);

// Text in the system's ANSI code page (1252) as UTF-8: ASCII passes
// unchanged; the five unassigned bytes of the code page give empty text.
QK_PLATFORM_API std::string ansi_to_utf8(std::string_view s);

// Upper-case fold of a name for comparisons that ignore letter case the
// way Windows names do (one code point at a time, locale-independent).
QK_PLATFORM_API std::string fold_case(std::string_view s);

}  // namespace platform
