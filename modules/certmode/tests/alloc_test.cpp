// Nothing on the frame path allocates: the post filter in each of its
// states (gate, countdown with the gains, test mode off) and the module's
// frame through the frame buffer.
#include "alloc_counter.h"
#include "certmode_harness.h"
#include "test_root.h"

namespace {

using namespace certtest;

TEST(CertModeRealTime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  Filter f = make_filter();
  std::mt19937 rng(43);
  std::vector<float> mask(kHop), out(kHop);
  const auto quiet = noise(1e-4, rng), loud = noise(0.05, rng);
  auto frames = [&](int count, unsigned char mode, bool low_tone) {
    for (int j = 0; j < count; ++j) {
      const auto line = low_tone ? add(tone(250, 0.5, j), noise(1e-2, rng)) : quiet;
      // The frames run on this thread; the log writer may allocate meanwhile.
      qktest::CountThisThreadOnly this_thread_only;
      qktest::g_counting = true;
      apply_mask(f.get(), line.data(), loud.data(), quiet.data(), mask.data(), mode, out.data());
      qktest::g_counting = false;
    }
  };
  qktest::g_allocations = 0;
  frames(5, 1, false);
  frames(250, 1, true);  // countdown started, gains applied
  ASSERT_LE(f->low_tone_countdown, qk::certmode::kLowToneQuiet);
  frames(5, 0, false);
  EXPECT_EQ(qktest::g_allocations.load(), 0);

  Harness h(Scenario{});
  const Inputs in = scene(0, 2, 2, kHop, rng);
  h.run(in);  // the frame buffer takes its item slots on the first store
  qktest::g_allocations = 0;
  for (int j = 0; j < 5; ++j) {
    qktest::CountThisThreadOnly this_thread_only;
    qktest::g_counting = true;
    h.feed(in);
    qktest::g_counting = false;
  }
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}

}  // namespace
