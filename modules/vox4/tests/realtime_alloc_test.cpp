// A frame of the vox4 module (loads, engine, rings, resampler, direction
// step and its decisions) allocates nothing once the module is built.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "echo_signals.h"
#include "test_root.h"
#include "vox4_harness.h"

namespace qk::vox4test {
namespace {

TEST(Vox4Realtime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  Record r;
  // A short interval, so decisions fall inside the counted frames.
  Harness h({4, 2, 48000, R"({"doa_interval": 200, "qorvak_vox4": {"aec_addDelayms": 15, "DOA_STRU": )" +
                              std::to_string(r.address()) + "}}"});
  ASSERT_TRUE(h.module().has_doa());
  const size_t frames = 120;
  const std::vector<float> talk = echotest::speech_like(frames * 480, 2, 0.1f, false);
  std::vector<float> mic(4 * 480), ref(2 * 480, 0.01f);
  auto fill = [&](size_t f) {
    for (int m = 0; m < 4; ++m)
      for (int i = 0; i < 480; ++i) mic[size_t(m * 480 + i)] = talk[f * 480 + size_t(i)];
  };
  for (size_t f = 0; f < 10; ++f) fill(f), h.frame(mic.data(), ref.data());
  qktest::g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  qktest::g_counting = true;
  for (size_t f = 10; f < frames; ++f) fill(f), h.frame(mic.data(), ref.data());
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
  EXPECT_NE(r.rec.doa_angle, -5.0f);  // a decision was made meanwhile
}

}  // namespace
}  // namespace qk::vox4test
