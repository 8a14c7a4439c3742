// The process environment as Windows programs use it.
#pragma once
#include <string>
#include <string_view>

#include "platform/api.h"

namespace platform {

// Value of an environment variable; the name is looked up as written first
// and then ignoring letter case, as Windows names are. Empty when unset.
QK_PLATFORM_API std::string get_environment(std::string_view name, bool* found = nullptr);

// Replaces every %NAME% of a defined variable by its value; a reference to
// an undefined variable and a lone '%' stay as written.
QK_PLATFORM_API std::string expand_environment_strings(std::string_view text);

}  // namespace platform
