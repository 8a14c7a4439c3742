// Timing reports of the pipeline modules: a step timed with the steady clock
// in milliseconds, reported at DEBUG every `interval` frames.
#pragma once
#include <chrono>
#include <cstdint>

#include "log.h"

namespace qk::common {

struct ElapseTimer {
  explicit ElapseTimer(const char* n) : name(n) {}

  template <typename Step>
  void run(Step&& step) {
    if (!enabled) {
      step();
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    step();
    // Whole 100 ns ticks, then milliseconds.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() / 100;
    const double cur = double(ticks) / 10000.0;
    total_ms += cur;
    ++frames;
    if (interval != 0 && frames % interval == 0)
      log_debug("[%s] elapse time sum=%f,cur = %f, avg=%f,frameCount = %d", name, total_ms, cur,
                total_ms / double(frames), int(frames));
  }

  const char* name;
  uint32_t frames = 0;
  double total_ms = 0.0;
  bool enabled = false;
  uint32_t interval = 10;
};

}  // namespace qk::common
