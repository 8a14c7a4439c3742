// Small service functions of the voice-ID and usage parts and the service
// shell: a strict wide-to-UTF-8 conversion, a test whether a named mutex
// exists, and the text that describes the system's build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

// The error category of the system's error codes, with their texts (1113:
// a character without translation).
const std::error_category& windows_system_category();
constexpr int kErrorNoUnicodeTranslation = 1113;

// Converts wide text (UTF-16 units, or code points) to UTF-8. An unpaired
// surrogate, or a value beyond U+10FFFF, fails with code 1113 in the
// system category and leaves out untouched; empty input gives an empty
// out. Error is set to 0 first. Never throws.
bool try_wide_to_utf8(const char16_t* text, size_t length, std::string& out,
                      std::error_code& error);
bool try_wide_to_utf8(const wchar_t* text, size_t length, std::string& out,
                      std::error_code& error);

// Whether a named mutex of that name exists, by opening it (never creating
// or waiting on it); one whose holders have all ended counts as absent.
void is_named_mutex_exist(const std::wstring& name, bool& exists);

// "BuildBranch,CurrentBuildNumber,DisplayVersion" of the system's version
// key; a value that cannot be read is empty, so the commas always stand.
std::wstring GetWindowsBuildInfo();
