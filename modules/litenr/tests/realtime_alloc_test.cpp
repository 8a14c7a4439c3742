// A frame of the litenr module (load, STFTs, suppressor, mask, synthesis,
// stores) allocates nothing once the module is built.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "litenr_harness.h"
#include "test_root.h"

namespace qk::litenrtest {
namespace {

TEST(LiteNrRealtime, FramesAllocateNothing) {
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    qktest::ScopedRoot root;
    Harness h(Scenario{2, rate, rate / 100, R"({"qorvak_litenr":{"enable_low_frequency":true}})"});
    std::vector<std::vector<float>> frames;
    for (int f = 0; f < 30; ++f) frames.push_back(signal_frame(2, rate / 100, rate, f));
    for (int f = 0; f < 5; ++f) h.frame(frames[size_t(f)].data());
    qktest::g_allocations = 0;
    // The frames run on this thread; the log writer may allocate meanwhile.
    qktest::CountThisThreadOnly this_thread_only;
    qktest::g_counting = true;
    for (int f = 5; f < 30; ++f) h.frame(frames[size_t(f)].data());
    qktest::g_counting = false;
    EXPECT_EQ(qktest::g_allocations.load(), 0);
  }
}

}  // namespace
}  // namespace qk::litenrtest
