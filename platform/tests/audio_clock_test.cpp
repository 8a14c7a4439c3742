// The audio clock: virtual time in fast mode, wall time otherwise, read
// while other threads move it.
#include "platform/audio_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace clk = platform::audio_clock;
constexpr int64_t kMs = 1000000;

TEST(AudioClockTest, FastTimeMovesOnlyForwardAndOnlyByTheHost) {
  clk::start(true);
  EXPECT_TRUE(clk::fast());
  EXPECT_EQ(clk::now_ns(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(clk::now_ns(), 0);  // wall time does not move it
  clk::advance_to(10 * kMs);
  EXPECT_EQ(clk::now_ns(), 10 * kMs);
  clk::advance_to(5 * kMs);
  EXPECT_EQ(clk::now_ns(), 10 * kMs);
  // A restart begins at 0 again.
  clk::start(true);
  EXPECT_EQ(clk::now_ns(), 0);
}

// Several threads advance the clock to their own times while readers
// check that it never goes back; it ends at the latest time asked.
TEST(AudioClockTest, ConcurrentAdvancesNeverGoBack) {
  clk::start(true);
  constexpr int kWriters = 4, kSteps = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::thread reader([&] {
    int64_t last = 0;
    while (!done) {
      const int64_t t = clk::now_ns();
      if (t < last) ++backwards;
      last = t;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < kSteps; ++i) clk::advance_to(int64_t(i) * 10 + w);
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(clk::now_ns(), int64_t(kSteps - 1) * 10 + kWriters - 1);
}

TEST(AudioClockTest, RealTimeFollowsTheWallClockAndIgnoresAdvances) {
  const auto before = std::chrono::steady_clock::now();
  clk::start(false);
  EXPECT_FALSE(clk::fast());
  const auto t0 = std::chrono::steady_clock::now();
  clk::advance_to(3600 * 1000 * kMs);
  int64_t last = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(30)) {
    const int64_t t = clk::now_ns();
    ASSERT_GE(t, last);
    last = t;
  }
  const int64_t now = clk::now_ns();
  // Read between the two wall times around it, however late this thread
  // runs: not the hour asked.
  const int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - before)
                            .count();
  EXPECT_GE(now, 30 * kMs);
  EXPECT_LE(now, bound);
}

}  // namespace
