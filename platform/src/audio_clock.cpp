// The audio clock: read on audio threads, so every read is a few atomic
// loads and never waits.
#include "platform/audio_clock.h"

#include <atomic>
#include <chrono>

namespace platform::audio_clock {

namespace {

// The gate for the other values: a reader that sees it true with acquire also sees the mode and
// origin stored before it.
std::atomic<bool> g_started{false};
std::atomic<bool> g_fast{false};
std::atomic<int64_t> g_origin_ns{0};   // steady time of start()
std::atomic<int64_t> g_virtual_ns{0};  // fast mode's time
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The gate is lowered first and raised last, so a reader that finds it down gets 0 instead of a
// half-changed clock.
void start(bool fast) {
  g_started.store(false, std::memory_order_release);
  g_fast.store(fast, std::memory_order_relaxed);
  g_virtual_ns.store(0, std::memory_order_relaxed);
  g_origin_ns.store(steady_ns(), std::memory_order_relaxed);
  g_started.store(true, std::memory_order_release);
}

bool fast() { return g_fast.load(std::memory_order_acquire); }

int64_t now_ns() {
  if (!g_started.load(std::memory_order_acquire)) return 0;
  if (g_fast.load(std::memory_order_relaxed)) return g_virtual_ns.load(std::memory_order_acquire);
  const int64_t t = steady_ns() - g_origin_ns.load(std::memory_order_relaxed);
  return t > 0 ? t : 0;
}

// Moves virtual time forward only: at 10 ms, a request for 5 ms changes nothing. A failed exchange
// reloads cur, so when threads race the latest time wins. Without effect before start or in steady
// mode.
void advance_to(int64_t t_ns) {
  if (!g_started.load(std::memory_order_acquire) || !g_fast.load(std::memory_order_relaxed)) return;
  int64_t cur = g_virtual_ns.load(std::memory_order_relaxed);
  while (t_ns > cur &&
         !g_virtual_ns.compare_exchange_weak(cur, t_ns, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
}

}  // namespace platform::audio_clock
