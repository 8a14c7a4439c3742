// Resident memory of the test process, for tests that bound what a stream
// of requests may leave behind.
#pragma once
#include <fstream>
#include <string>

#include "platform/sanitizer.h"

namespace qktest {

// VmRSS from /proc/self/status in KiB; -1 when it cannot be read.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Under a sanitizer freed memory waits in quarantine and every allocation
// has shadow: resident memory then says little about what the code keeps.
#if defined(QK_UNDER_ASAN) || defined(QK_UNDER_TSAN)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace qktest
