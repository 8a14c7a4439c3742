// Standard output captured around code that logs through the process's log
// writer: what the writer still holds is written before the capture starts
// (so it is not caught) and before it ends (so it is).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/log_writer.h"

namespace qktest {

inline void CaptureStdout() {
  platform::logw::flush();
  testing::internal::CaptureStdout();
}

inline std::string GetCapturedStdout() {
  platform::logw::flush();
  return testing::internal::GetCapturedStdout();
}

// What f writes to standard output (its log lines among it).
template <class F>
std::string logged(F&& f) {
  CaptureStdout();
  f();
  return GetCapturedStdout();
}

}  // namespace qktest
