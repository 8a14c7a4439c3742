#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "wake_fixture.h"
#include "wake_scene.h"

namespace qk::waketest {
namespace {

struct EchoDeleter {
  void operator()(MdfEchoState* p) const { mdfEcho_free(p); }
};
using EchoPtr = std::unique_ptr<MdfEchoState, EchoDeleter>;

// Microphones carrying a delayed, scaled copy of reference 0 plus noise.
struct EchoFrames {
  explicit EchoFrames(float ref_amp, float near_amp, unsigned seed = 3) : ref_amp(ref_amp), near_amp(near_amp), rng(seed) {}
  void next(float* mic, float* ref) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 160; ++i) {
      history[i] = history[i + 160];
      history[i + 160] = ref_amp * u(rng);
    }
    for (int i = 0; i < 160; ++i) {
      ref[i] = history[i + 160];
      ref[160 + i] = 0.5f * history[i + 160];
      mic[i] = 0.6f * history[i + 140] + near_amp * u(rng);
      mic[160 + i] = 0.4f * history[i + 130] + near_amp * u(rng);
    }
  }
  float ref_amp, near_amp;
  float history[320] = {};
  std::mt19937 rng;
};

using WakeEchoTest = WakeEngineTest;

// With the suppressor off every gain is 1 and the floor changes nothing:
// with the far end silent the long filters never win a bin, and microphone
// 0 is the short filter's output one analysis hop late (microphone 1 may
// still take repaired bins).
TEST_F(WakeEchoTest, SwitchedOffSuppressorOnlyDelaysTheShortFilters) {
  EchoPtr aec(mdfEcho_create(qk::wake::kWakeMdfEcho));
  ASSERT_TRUE(aec);
  aec->nlp_enabled = 0;
  EchoFrames src(3000.0f, 300.0f);
  float mic[320], ref[320], lin[320], prev[320] = {}, out[320], gain[161];
  for (int f = 0; f < 30; ++f) {
    src.next(mic, ref);
    mdfEcho_process(aec.get(), mic, ref, lin, out, gain, 0);
    for (float g : gain) ASSERT_EQ(g, 1.0f);
    for (int i = 0; i < 160; ++i) ASSERT_NEAR(out[i], prev[i], 0.02f + 1e-4f * std::fabs(prev[i])) << f << " " << i;
    std::copy_n(lin, 320, prev);
  }
}

TEST_F(WakeEchoTest, SilentFarEndLeavesTheLongFiltersAlone) {
  EchoPtr aec(mdfEcho_create(qk::wake::kWakeMdfEcho));
  ASSERT_TRUE(aec);
  EchoFrames src(3000.0f, 300.0f);
  float mic[320], ref[320], lin[320], out[320], gain[161];
  for (int f = 0; f < 40; ++f) {
    src.next(mic, ref);
    mdfEcho_process(aec.get(), mic, ref, lin, out, gain, 0);
  }
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(qk::echo::mdf_frame_count(aec->long_filter[c]), 0);
    EXPECT_EQ(qk::echo::mdf_frame_count(aec->short_filter[c]), 40);
    EXPECT_GT(qk::echo::mdf_adapted(aec->short_filter[c]), 0);
    for (int j = 0; j < 20; ++j)
      for (int k = 0; k < 2; ++k) {
        const float* w = qk::echo::mdf_background(aec->long_filter[c], 0, k, j);
        for (int i = 0; i < 320; ++i) ASSERT_EQ(w[i], 0.0f);
      }
  }
}

// Every filter, long ones included, logs its divergence reset.
TEST_F(WakeEchoTest, EveryFilterLogsItsReset) {
  EchoPtr aec(mdfEcho_create(qk::wake::kWakeMdfEcho));
  ASSERT_TRUE(aec);
  EchoFrames src(3000.0f, 300.0f);
  float mic[320], ref[320], lin[320], out[320], gain[161];
  for (int f = 0; f < 10; ++f) {
    src.next(mic, ref);
    mdfEcho_process(aec.get(), mic, ref, lin, out, gain, 1);
  }
  take_log();
  src.next(mic, ref);
  mic[5] = std::numeric_limits<float>::quiet_NaN();  // microphone 0 only
  mdfEcho_process(aec.get(), mic, ref, lin, out, gain, 1);
  EXPECT_EQ(count(take_log(), qk::echo::kMdfResetLine), 2);
  EXPECT_EQ(qk::echo::mdf_frame_count(aec->short_filter[0]), 0);
  EXPECT_EQ(qk::echo::mdf_frame_count(aec->long_filter[0]), 0);
  EXPECT_EQ(qk::echo::mdf_frame_count(aec->short_filter[1]), 11);

  // Fifty frames in which the error outgrows the microphone.
  EchoPtr grown(mdfEcho_create(qk::wake::kWakeMdfEcho));
  for (int f = 0; f < 10; ++f) {
    src.next(mic, ref);
    mdfEcho_process(grown.get(), mic, ref, lin, out, gain, 1);
  }
  take_log();
  int resets = 0;
  for (int f = 0; f < 50 && resets == 0; ++f) {
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        float* w = qk::echo::mdf_background_mut(grown->short_filter[0], 0, k, j);
        float* fg = const_cast<float*>(qk::echo::mdf_foreground(grown->short_filter[0], 0, k, j));
        for (int i = 0; i < 320; ++i) w[i] = fg[i] = 1e3f;
      }
    src.next(mic, ref);
    mdfEcho_process(grown.get(), mic, ref, lin, out, gain, 0);
    resets = count(take_log(), qk::echo::kMdfResetLine);
  }
  EXPECT_EQ(resets, 1);
}

// The scene through the engine with the count in step with the frame
// index (microphone 0 after echo cancellation), reference 1 as played or
// silent.
TEST_F(WakeEchoTest, SceneEchoDropsAndTheNearTalkerStays) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  for (float ref1 : {0.8f, 0.0f}) {
    SCOPED_TRACE(ref1);
    const WakeScene scene = make_wake_scene(ref1);
    ASSERT_TRUE(scene.ok());
    EnginePtr e = make_engine();
    ASSERT_TRUE(e);
    // The gain control would lift the talker: levels are compared without it.
    e->agc_en = 0;
    qorvak_aiot_config(e.get());
    std::vector<float> out(scene.samples());
    float in[640];
    for (int f = 0; f < kFrames; ++f) {
      scene.frame(f, in);
      ASSERT_EQ(qorvak_aiot_test(e.get(), in, 640, out.data() + f * kFrame, 0, f + 1), 1);
    }
    // Echo only from 2 s to the near talker; the output lags 320 samples.
    const size_t b = 200 * kFrame, end = kNearStartFrame * kFrame, lag = 320;
    const double erle = level_db(scene.mic[0], b, end) - level_db(out, b + lag, end + lag);
    EXPECT_GE(erle, 15.0);
    // Near only: the talker keeps its level.
    const size_t nb = (kFarEndFrame + 20) * kFrame, ne = scene.samples() - lag;
    const double kept = level_db(out, nb + lag, ne + lag) - level_db(scene.mic[0], nb, ne);
    EXPECT_NEAR(kept, 0.0, 2.0);
    const double sdr = qktest::sdr_db(scene.near[0], out, nb, ne, 400);
    EXPECT_GT(sdr, 8.0);
    std::printf("reference 1 x %.1f: echo drop %.1f dB, near level %+.1f dB, near SDR %.1f dB\n", ref1, erle, kept,
                sdr);
  }
}

}  // namespace
}  // namespace qk::waketest
