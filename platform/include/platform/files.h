// File opening rules shared by every deliverable that writes debug files.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// fopen with the given mode ("wb", "ab+", "w", ...) on an already mapped
// path; fails instead of following a symbolic link at the last component,
// so a planted link cannot redirect a dump or log file.
FILE* open_nofollow(const std::string& path, const char* mode);

}  // namespace platform
