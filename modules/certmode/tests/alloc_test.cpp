// Nothing on the frame path allocates: the post filter in each of its
// states (gate, countdown with the gains, test mode off) and the module's
// frame through the frame buffer.
#include "alloc_counter.h"

#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "certmode_harness.h"
#include "test_root.h"

namespace {

using namespace certtest;

// The counter itself: every form the code under test may use is seen,
// whoever owns malloc (a counter that sees nothing passes every test).
TEST(AllocCounter, SeesEveryAllocationForm) {
  struct alignas(64) Wide {
    float v[16];
  };
  // Through a volatile pointer, so that no allocation can be left out.
  static void* volatile sink = nullptr;
  const std::vector<std::pair<const char*, std::function<void()>>> forms = {
      {"new", [] { int* p = new int(1); sink = p; delete p; }},
      {"new[]", [] { float* p = new float[8]; sink = p; delete[] p; }},
      {"aligned new", [] { Wide* p = new Wide(); sink = p; delete p; }},
      {"nothrow new", [] { int* p = new (std::nothrow) int(2); sink = p; delete p; }},
      {"malloc", [] { sink = std::malloc(24); std::free(sink); }},
      {"calloc", [] { sink = std::calloc(3, 8); std::free(sink); }},
      {"vector", [] { std::vector<double> v(100); sink = v.data(); }},
  };
  for (const auto& [name, form] : forms) {
    qktest::g_allocations = 0;
    qktest::g_counting = true;
    form();
    qktest::g_counting = false;
    EXPECT_GE(qktest::g_allocations.load(), 1) << name;
  }
}

TEST(CertModeRealTime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  Filter f = make_filter();
  std::mt19937 rng(43);
  std::vector<float> mask(kHop), out(kHop);
  const auto quiet = noise(1e-4, rng), loud = noise(0.05, rng);
  auto frames = [&](int count, unsigned char mode, bool low_tone) {
    for (int j = 0; j < count; ++j) {
      const auto line = low_tone ? add(tone(250, 0.5, j), noise(1e-2, rng)) : quiet;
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
    qktest::g_counting = true;
    h.feed(in);
    qktest::g_counting = false;
  }
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}

}  // namespace
