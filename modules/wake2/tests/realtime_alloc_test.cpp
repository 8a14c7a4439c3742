// A frame of the wake2 module (loads, engine, store) allocates nothing once
// the module is built, with the far end silent or active.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "test_root.h"
#include "wake2_harness.h"

namespace qk::wake2test {
namespace {

TEST(Wake2Realtime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  Scenario s;
  s.param = R"({"qorvak_wake2":{"aec_addDelayms":20}})";
  Harness h(s);
  std::vector<float> mic(320), ref(320);
  for (int far = 0; far < 2; ++far) {
    auto fill = [&](int f) {
      for (int i = 0; i < 320; ++i) {
        mic[static_cast<size_t>(i)] = 0.05f * std::sin(0.03f * static_cast<float>(f * 160 + i));
        ref[static_cast<size_t>(i)] = far ? 0.3f * std::sin(0.011f * static_cast<float>(f * 160 + i)) : 0.0f;
      }
    };
    h.frames(0, 10, mic.data(), ref.data(), fill);
    qktest::g_allocations = 0;
    // The frames run on this thread; the log writer may allocate meanwhile.
    qktest::CountThisThreadOnly this_thread_only;
    qktest::g_counting = true;
    h.frames(10, 40, mic.data(), ref.data(), fill);
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0) << "far end " << far;
  }
}

}  // namespace
}  // namespace qk::wake2test
