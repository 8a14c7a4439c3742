// Run-time library loading.
#pragma once
#include <string>

namespace platform {

using LibHandle = void*;

// Loads a shared library (dependencies are found through its own RPATH,
// i.e. its own folder first). Null on failure; last_library_error() says why.
LibHandle load_library(const std::string& path);
void* find_symbol(LibHandle lib, const char* name);
bool free_library(LibHandle lib);

// Message of the last failed load or lookup on this thread.
std::string last_library_error();

// Error code reported for a missing symbol (the "procedure not found" code
// callers print).
constexpr int kErrorProcNotFound = 127;

// Full path of the library (or program) whose code contains addr; empty
// when it cannot be found.
std::string module_path_of(const void* addr);

}  // namespace platform
