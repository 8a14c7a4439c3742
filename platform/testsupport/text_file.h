// Whole files as text, for tests and benchmarks.
#pragma once

#include <string>

namespace qktest {

// Whole content of a file ("" when missing).
std::string read_file(const std::string& path);
// Writes text as the whole file, creating its folder.
void write_file(const std::string& path, const std::string& text);

}  // namespace qktest
