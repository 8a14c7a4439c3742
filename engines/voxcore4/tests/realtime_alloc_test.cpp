// The engine's frame functions must not allocate, and its gain stage must
// work in a process where nothing but the engine library has set up
// webrtc-audio-processing (this program links the engine alone).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "qorvak_voxcore4.h"
#include "s1m_models.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::g_allocations;
using qktest::g_counting;

namespace {

// Counts heap allocations while the engine's frame functions run, then measures the gain stage in
// a process that links the engine alone. The allocation tests set up the engine and all buffers
// first, run ten frames to warm up, and count only over the next thirty. Configuration happens
// outside the counted part, so it may allocate and print.
void quiet_config(AiotHandle* e) {
  qktest::CaptureStdout();
  qorvak_aiot_config(e);
  qktest::GetCapturedStdout();
}

TEST(VoxCore4Realtime, FramesAllocateNothing) {
  qktest::ScopedRoot root;
  for (int frames : {3, 5, 1}) {
    AiotHandle* e = qorvak_aiot_init();
    ASSERT_NE(e, nullptr);
    e->bf_process_frames = frames;
    quiet_config(e);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<int16_t> mic(1920), ref(960), down(960), pcm_out(160), up(480);
    std::vector<float> out(800), out48(480);
    // Covers both frame functions and both up-samplers in one step. A finished block holds frames
    // x 160 samples, so it is up-sampled in pieces of 160.
    auto frame = [&] {
      for (int16_t& v : mic) v = static_cast<int16_t>(d(rng));
      for (int16_t& v : ref) v = static_cast<int16_t>(d(rng) / 10);
      if (qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), down.data()) == 1) {
        for (int i = 0; i < frames; ++i) resampler_16_48_spx(e, out.data() + 160 * i, out48.data(), 1);
      }
      qorvak_aiot_process(e, mic.data(), 1920, nullptr, pcm_out.data(), 1);
      resampler_16_48(e, pcm_out.data(), up.data(), 1);
    };
    // Ten frames complete at least two blocks even at 5 frames per block, so work done only on a
    // first block is over before counting starts.
    for (int f = 0; f < 10; ++f) frame();
    g_allocations = 0;
    // The frames run on this thread; the log writer may allocate meanwhile.
    qktest::CountThisThreadOnly this_thread_only;
    g_counting = true;
    for (int f = 0; f < 30; ++f) frame();
    // Switched off before the EXPECT, since gtest may allocate while it checks and reports.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << frames;
    qorvak_aiot_free(e);
  }
}

// Both S1M front ends running a model, in both frame functions.
TEST(VoxCore4Realtime, S1mFramesAllocateNothing) {
  qktest::ScopedRoot root;
  const float masks[4] = {0.5f, 0.0f, 0.5f, 0.0f};
  const std::string path = root.path() + "/s1m.zm2";
  qk::vc4test::write_bytes(path, qk::vc4test::s1m_model(masks, 1.0f));
  AiotHandle* e = qorvak_aiot_init();
  ASSERT_NE(e, nullptr);
  std::snprintf(e->model_path, sizeof e->model_path, "%s", path.c_str());
  qktest::CaptureStdout();
  qorvak_aiot_config(e);
  const std::string log = qktest::GetCapturedStdout();
  ASSERT_EQ(log.find("S1M model load failed"), std::string::npos) << log;
  // Without a loaded model the S1M passes would be absent and a count of zero would prove nothing
  // about them.
  ASSERT_NE(log.find("S1M model loaded"), std::string::npos) << log;
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> d(-8000, 8000);
  std::vector<int16_t> mic(1920), ref(960), pcm_out(160);
  std::vector<float> out(800);
  auto frame = [&] {
    for (int16_t& v : mic) v = static_cast<int16_t>(d(rng));
    for (int16_t& v : ref) v = static_cast<int16_t>(d(rng) / 10);
    qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr);
    qorvak_aiot_process(e, mic.data(), 1920, nullptr, pcm_out.data(), 1);
  };
  for (int f = 0; f < 10; ++f) frame();
  g_allocations = 0;
  qktest::CountThisThreadOnly this_thread_only;
  g_counting = true;
  for (int f = 0; f < 30; ++f) frame();
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  qorvak_aiot_free(e);
}

double run_energy(uint8_t agc_en) {
  AiotHandle* e = qorvak_aiot_init();
  EXPECT_NE(e, nullptr);
  // EXPECT does not stop the function, so a null handle must leave here. The 0 returned then fails
  // the caller's check that the energy is above zero.
  if (!e) return 0.0;
  e->agc_en = agc_en;
  e->agc_maxgain = 12.0f;
  quiet_config(e);
  std::vector<int16_t> mic(1920), ref(960, 0);
  std::vector<float> out(800);
  double sum = 0.0;
  for (int f = 0; f < 60; ++f) {
    // A 300 Hz tone that reaches each microphone 3 samples (62.5 µs) after the one before; the
    // references stay silent.
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 480; ++i)
        mic[c * 480 + i] = static_cast<int16_t>(600 * std::sin(2 * M_PI * 300 * (f * 480 + i - 3 * c) / 48000.0));
    // At the default 3 frames per block, the blocks summed are those at f = 32, 35 and so on to
    // 59, ten in all, after the gain has had 30 frames to settle.
    if (qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr) == 1 && f >= 30) {
      for (int i = 0; i < 480; ++i) sum += static_cast<double>(out[i]) * out[i];
    }
  }
  qorvak_aiot_free(e);
  return sum;
}

TEST(VoxCore4FreshProcess, GainStageRunsWithTheLibrarySetUpAtLoad) {
  qktest::ScopedRoot root;
  // The signal-processing library's run-time kernels are chosen once the
  // engine library is loaded, before any engine exists.
  using Kernel = int16_t (*)(const int16_t*, size_t);
  // The symbol is a function pointer variable, not a function, so dlsym returns the variable's
  // address and the kernel itself is one dereference away. This must run before run_energy creates
  // the first engine, or it would not show that loading alone sets the pointer.
  auto* max_abs = reinterpret_cast<Kernel*>(dlsym(RTLD_DEFAULT, "WebRtcSpl_MaxAbsValueW16"));
  ASSERT_NE(max_abs, nullptr);
  EXPECT_NE(*max_abs, nullptr);
  const double off = run_energy(0), on = run_energy(1);
  ASSERT_GT(off, 0.0);
  // 6 dB is about four times the energy, half of the 12 dB maximum in decibels.
  EXPECT_GT(10 * std::log10(on / off), 6.0);
}

}  // namespace
