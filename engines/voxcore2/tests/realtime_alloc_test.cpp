// A frame of the engine must not allocate: after init and config, running
// frames (with the separation block, the beamformer and the rate
// converters) makes no call to the allocator. The engine and speexdsp
// allocate with malloc and calloc, so the count covers those, not only
// operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "qorvak_voxcore2.h"
#include "test_root.h"

#include "alloc_counter.h"
#include "engine_fields.h"
#include "captured_stdout.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

TEST(VoxCore2Realtime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  // The frames run on this thread; the log's writer thread may allocate
  // meanwhile, which is not the frame's doing.
  const qktest::CountThisThreadOnly this_thread;
  AiotHandle* e = qorvak_aiot_init();
  ASSERT_NE(e, nullptr);
  qk::vc2test::set_fields(e);
  qktest::CaptureStdout();
  qorvak_aiot_config(e);
  qktest::GetCapturedStdout();

  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
  std::vector<float> mic(960), ref(960), out(160), out48(480), opt(640), mics(320), presence(161, 0.5f);
  std::vector<short> pcm(4 * 480), up(480), beam(480);
  float ref_scale = 0.1f;
  auto frame = [&] {
    for (float& v : mic) v = d(rng);
    for (float& v : ref) v = ref_scale * d(rng);
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), opt.data());
    resampler_16_48_spx(e, out.data(), out48.data(), 1);
    qorvak_aiot_aec_process(e, pcm.data(), nullptr, nullptr, 1, 1);
    resampler_16_48(e, pcm.data(), up.data(), 1);
    std::copy(opt.begin(), opt.begin() + 320, mics.begin());
    qorvak_aiot_beam_process(e, mics.data(), presence.data(), nullptr, beam.data(), 1);
  };
  for (int f = 0; f < 8; ++f) frame();  // warm: two separation blocks
  g_allocations = 0;
  g_counting = true;
  for (int f = 0; f < 40; ++f) frame();
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // A loud far end (the long echo filters run), then the other canceller.
  for (const uint8_t aec_en : {uint8_t{1}, uint8_t{0}}) {
    e->aec_en = aec_en;
    qktest::CaptureStdout();
    qorvak_aiot_config(e);
    qktest::GetCapturedStdout();
    ref_scale = 1.0f;
    for (int f = 0; f < 8; ++f) frame();
    g_allocations = 0;
    g_counting = true;
    for (int f = 0; f < 40; ++f) frame();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << int(aec_en);
  }
  // The counter does see the allocator.
  g_counting = true;
  void* volatile p = std::malloc(16);
  g_counting = false;
  std::free(p);
  EXPECT_EQ(g_allocations.load(), 1);
  qorvak_aiot_free(e);
}

}  // namespace
