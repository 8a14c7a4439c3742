// A frame of the vox2 module (loads, clip and scale, engine, resampler,
// store) allocates nothing once the module is built.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "test_root.h"
#include "vox2_harness.h"

namespace qk::vox2test {
namespace {

TEST(Vox2Realtime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  Harness h(Scenario{});
  std::vector<float> mic(960), ref(960);
  auto fill = [&](int f) {
    for (int i = 0; i < 960; ++i) {
      const float t = static_cast<float>(f * 480 + i % 480);
      mic[static_cast<size_t>(i)] = 0.05f * std::sin(0.03f * t) + 0.2f * std::sin(0.011f * t);
      ref[static_cast<size_t>(i)] = 0.5f * std::sin(0.011f * t);
    }
  };
  h.frames(0, 10, mic.data(), ref.data(), fill);
  qktest::g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  qktest::g_counting = true;
  h.frames(10, 40, mic.data(), ref.data(), fill);
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}

}  // namespace
}  // namespace qk::vox2test
