// Debug helpers of the task engine: fixed debug paths, dump files that are
// never opened through a symbolic link, and the elapse timer of the step.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "log.h"
#include "platform/files.h"

namespace qk {

// Debug folder under which marker folders switch on timing and frame dumps.
constexpr const char* kMarkerFolder = "C:/tmp/test";
constexpr const char* kDebugIniPath = "C:\\Windows\\System32\\QorvakConfig\\debug.ini";
constexpr const char* kLogPath = "C:\\QorvakTest\\log.txt";

// True when the (mapped) marker path exists as a file or folder.
bool markerExists(const char* windowsPath);

}  // namespace qk

// Times an operation and logs running statistics when its marker exists.
class ElapseTimer {
 public:
  ElapseTimer(const char* name, bool enabled, int logPeriod = 1, int skip = 1)
      : mName(name), mEnabled(enabled), mLogPeriod(logPeriod > 0 ? logPeriod : 1), mSkip(skip) {}

  bool enabled() const { return mEnabled; }
  int frameCount() const { return mFrameCount; }

  template <typename F>
  void run(F&& op) {
    if (!mEnabled) {
      op();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    op();
    if (mSkip < 1) {
      const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      mTotalMs += static_cast<double>(ticks) / 10000.0;
      ++mFrameCount;
      if (mFrameCount % mLogPeriod == 0)
        log_debug("[%s] elapse time sum=%f,avg=%f,frameCount = %d", mName.c_str(), mTotalMs,
                  mTotalMs / mFrameCount, mFrameCount);
    } else {
      --mSkip;
    }
  }

 private:
  std::string mName;
  bool mEnabled;
  int mLogPeriod;
  int mSkip;
  int mFrameCount = 0;
  double mTotalMs = 0.0;
};
