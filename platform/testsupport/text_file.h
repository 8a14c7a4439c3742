// Whole files as text, and the shipped model files, for tests and
// benchmarks.
#pragma once

#include <string>

namespace qktest {

// Whole content of a file ("" when missing).
std::string read_file(const std::string& path);
// Writes text as the whole file, creating its folder.
void write_file(const std::string& path, const std::string& text);

// Places the shipped model files (models/ of the sources) in the
// configuration folder of the state root `root`, as an installation does;
// false when one could not be copied.
bool install_models(const std::string& root);


}  // namespace qktest
