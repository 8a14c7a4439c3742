// The four-microphone echo canceller: cancellation on a synthetic room
// through the engine's frame function, its switches, its fault handling
// and resets, and the residual stage's smoothing and synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "echo4_scene.h"
#include "engine_state.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

// Tests the echo canceller at three levels: inside the whole engine on a spoken scene, alone on
// random noise, and its residual stage alone. The engine tests set switches on the handle, call
// config() to apply them, feed 48 kHz frames and then read the stage signals from the engine's
// state. The standalone tests call mdfEcho_process() or the residual functions with planar frames
// of 160 samples per channel. Filters and smoothed powers persist from frame to frame, so most
// checks depend on the exact sequence of frames before them.
struct FreeEngine {
  void operator()(AiotHandle* h) const { qorvak_aiot_free(h); }
};
using EnginePtr = std::unique_ptr<AiotHandle, FreeEngine>;

// For a canceller created on its own. The one reached through an engine's state belongs to that
// engine and must not be put in an EchoPtr.
struct FreeEcho {
  void operator()(MdfEcho4* p) const { mdfEcho_free(p); }
};
using EchoPtr = std::unique_ptr<MdfEcho4, FreeEcho>;

// Applies the handle's switches to the engine. What the call prints is captured and dropped to
// keep it out of the test log.
void config(AiotHandle* e) {
  CaptureStdout();
  qorvak_aiot_config(e);
  GetCapturedStdout();
}

// Sums over the half-open range [b, e), in double because the squares of many 16-bit scale samples
// would lose precision in float.
double energy(const std::vector<float>& x, size_t b, size_t e) {
  double s = 0.0;
  for (size_t i = b; i < e; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

// Random planar frames on the 16-bit scale.
std::vector<float> noise(size_t n, float amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = std::round(d(rng));
  return v;
}

// True only if every weight is zero in both the background and the foreground filter, over 4
// microphones, 2 loudspeakers and 32 blocks. A NaN weight compares unequal to 0 and so also gives
// false.
bool all_zero(const MdfEcho4* st) {
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 32; ++j) {
        const float* w = qk::echo::mdf_background(st->filter, c, k, j);
        const float* f = qk::echo::mdf_foreground(st->filter, c, k, j);
        for (int n = 0; n < 320; ++n)
          if (w[n] != 0.0f || f[n] != 0.0f) return false;
      }
  return true;
}

class Echo4Scene : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qktest::speech_tools_available());
    scene_ = qk::vc4test::make_echo_scene4();
    ASSERT_TRUE(scene_.ok());
  }
  // Has to be active before the speech is synthesised. As a member it is constructed before
  // SetUp() runs and lasts until the test is over.
  qktest::ScopedRoot root_;
  qk::vc4test::EchoScene4 scene_;
};

// Far end only: the linear stage alone and with the residual stage, on the
// same run (the linear output does not depend on the residual stage).
TEST_F(Echo4Scene, FarEndOnlyIsCancelledAndTheResidualStageTakesMore) {
  EnginePtr e(qorvak_aiot_init());
  ASSERT_NE(e, nullptr);
  e->agc_en = 0;
  config(e.get());
  std::vector<int16_t> mic(1920), ref(960);
  std::vector<float> out(800);
  std::vector<float> in0, lin0, out0;
  for (size_t f = 0; f < static_cast<size_t>(qk::vc4test::kEchoNearFrame); ++f) {
    scene_.frame(f, mic.data(), ref.data());
    qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr);
    const AiotState* st = e->state;
    // Channel 0 of each stage is collected: the 10 ms frame is 480 samples at the input but 160 in
    // the engine's state.
    in0.insert(in0.end(), st->in16[0], st->in16[0] + 160);
    lin0.insert(lin0.end(), st->linear[0], st->linear[0] + 160);
    out0.insert(out0.end(), st->echo_free[0], st->echo_free[0] + 160);
    for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(st->aec_gain[k]));
  }
  // Scores frames 300 to 499, the last two seconds before the near talker starts, and so gives the
  // filter three seconds to converge.
  const size_t from = 300 * 160, to = in0.size();
  // Energy before over energy after in decibels: the 20 dB asked for below mean that at most a
  // hundredth of the microphone energy is left.
  const double erle_linear = 10.0 * std::log10(energy(in0, from, to) / energy(lin0, from, to));
  const double erle_out = 10.0 * std::log10(energy(in0, from, to) / energy(out0, from, to));
  RecordProperty("erle_linear_db", std::to_string(erle_linear));
  RecordProperty("erle_out_db", std::to_string(erle_out));
  EXPECT_GE(erle_linear, 20.0);
  EXPECT_GT(erle_out, erle_linear + 3.0);
  float peak = 0.0f;
  for (float v : in0) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 32000.0f) << "a saturated scene holds the adaptation off";
  EXPECT_EQ(qk::echo::mdf_divergence_count(e->state->echo_canceller->filter), 0);
}

TEST_F(Echo4Scene, SwitchesBypassTheStages) {
  EnginePtr e(qorvak_aiot_init());
  ASSERT_NE(e, nullptr);
  std::vector<int16_t> mic(1920), ref(960);
  std::vector<float> out(800);
  e->aec_en = 0;
  config(e.get());
  for (size_t f = 0; f < 20; ++f) {
    scene_.frame(f, mic.data(), ref.data());
    qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr);
    const AiotState* st = e->state;
    // Compared byte by byte over all channels: with the canceller off, both outputs must be exact
    // copies of the input.
    ASSERT_EQ(std::memcmp(st->linear, st->in16, sizeof st->linear), 0);
    ASSERT_EQ(std::memcmp(st->echo_free, st->in16, sizeof st->echo_free), 0);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(st->aec_gain[k], 1.0f);
  }
  e->aec_en = 1;
  e->aecnlp_en = 0;
  // The switches were changed on the handle, so the running engine has to be configured again
  // before the next frame.
  config(e.get());
  for (size_t f = 20; f < 60; ++f) {
    scene_.frame(f, mic.data(), ref.data());
    qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr);
    const AiotState* st = e->state;
    ASSERT_EQ(std::memcmp(st->linear, st->echo_free, sizeof st->linear), 0);
    // The first frames are exempt, because a filter that has barely adapted may still leave the
    // signal unchanged.
    if (f > 40) { ASSERT_NE(std::memcmp(st->linear, st->in16, sizeof st->linear), 0); }
  }
}

TEST(Echo4Faults, SilenceLeavesTheFiltersAtZero) {
  EchoPtr st(mdfEcho_create());
  ASSERT_NE(st, nullptr);
  std::vector<float> zero(640, 0.0f), lin(640), out(640), gain(161);
  for (int f = 0; f < 60; ++f) {
    // The same zeros serve as microphones (4 x 160) and as loudspeakers, of which only 2 x 160
    // values are needed.
    mdfEcho_process(st.get(), zero.data(), zero.data(), lin.data(), out.data(), gain.data());
    for (int i = 0; i < 640; ++i) ASSERT_EQ(out[i], 0.0f);
  }
  EXPECT_TRUE(all_zero(st.get()));
  EXPECT_EQ(qk::echo::mdf_divergence_count(st->filter), 0);
}

// A block that the frame's constraint leaves alone changes only through
// the weight update, which a saturated microphone sample holds off for
// one frame.
TEST(Echo4Faults, SaturatedMicrophoneSkipsTheNextUpdate) {
  EchoPtr st(mdfEcho_create());
  ASSERT_NE(st, nullptr);
  const std::vector<float> ref = noise(320 * 80, 8000.0f, 1);
  std::vector<float> mic(640), lin(640), out(640), gain(161);
  auto run = [&](int f, float sample0) {
    // Each microphone is half of the first loudspeaker signal plus a small offset, an echo path
    // the filter can learn, so the weights keep moving while adaptation is on.
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 160; ++i) mic[c * 160 + i] = std::round(0.5f * ref[f * 320 + i] + 0.2f * c);
    // Sample 17 of microphone 0 is set by the caller: 100 is harmless, 32000 counts as saturated.
    mic[17] = sample0;
    mdfEcho_process(st.get(), mic.data(), ref.data() + f * 320, lin.data(), out.data(), gain.data());
  };
  const int probe = 20;  // block index no constraint touches in the frames below
  // Returns a copy. The pointer leads to the live weights, and comparing those with themselves
  // would never show a change.
  auto block = [&]() {
    const float* w = qk::echo::mdf_background(st->filter, 0, 0, probe);
    return std::vector<float>(w, w + 320);
  };
  for (int f = 0; f < 40; ++f) run(f, 100.0f);
  // The filter counts frames from 1 while run() takes an index from 0, so run(40) is frame 41.
  // These checks make sure that the weight update alone can change the probed block in the three
  // frames that follow.
  ASSERT_FALSE(qk::echo::mdf_constrains(qk::vc4::echo4_options(), 41, probe));
  ASSERT_FALSE(qk::echo::mdf_constrains(qk::vc4::echo4_options(), 42, probe));
  ASSERT_FALSE(qk::echo::mdf_constrains(qk::vc4::echo4_options(), 43, probe));
  std::vector<float> before = block();
  run(40, 100.0f);  // frame 41 adapts
  EXPECT_NE(block(), before);
  // This frame still adapts, so the weights are copied after it; the effect of its saturated
  // sample shows only in the next one.
  run(41, 32000.0f);  // frame 42 adapts and sees the saturated sample
  before = block();
  run(42, 100.0f);  // frame 43 holds
  EXPECT_EQ(block(), before);
}

TEST(Echo4Faults, NonFiniteEnergyZeroesTheFrameAndResetsEverything) {
  qktest::ScopedRoot root;
  EnginePtr e(qorvak_aiot_init());
  ASSERT_NE(e, nullptr);
  e->aecnlp_en = 1;
  e->aec_alpha_dtd = 0.7f;
  config(e.get());
  MdfEcho4* st = e->state->echo_canceller;
  const std::vector<float> ref = noise(320 * 30, 6000.0f, 2);
  std::vector<float> mic(640), lin(640), out(640), gain(161);
  for (int f = 0; f < 30; ++f) {
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 160; ++i) mic[c * 160 + i] = std::round(0.4f * ref[f * 320 + i]);
    mdfEcho_process(st, mic.data(), ref.data() + f * 320, lin.data(), out.data(), gain.data());
  }
  ASSERT_FALSE(all_zero(st));
  // Only a diverged filter produces a non-finite energy.
  qk::echo::mdf_background_mut(st->filter, 2, 1, 5)[7] = std::numeric_limits<float>::quiet_NaN();
  // Set on the canceller itself while the engine's handle still says 1, so the checks below can
  // tell a kept value from one loaded again.
  st->aecnlp_en = 0;  // the linear output as it comes
  CaptureStdout();
  mdfEcho_process(st, mic.data(), ref.data(), lin.data(), out.data(), gain.data());
  const std::string log = GetCapturedStdout();
  for (float v : lin) ASSERT_EQ(v, 0.0f);
  EXPECT_NE(log.find("The echo canceller started acting funny and got slapped (reset). It swears it will behave now."),
            std::string::npos);
  EXPECT_TRUE(all_zero(st));
  EXPECT_EQ(qk::echo::mdf_frame_count(st->filter), 0);
  for (float g : st->residual.est.G) ASSERT_EQ(g, 0.0f);
  // The configuration outlives the reset, as it does the engine's reset.
  EXPECT_EQ(st->aecnlp_en, 0);
  for (float a : st->alpha_dtd) ASSERT_EQ(a, 0.7f);
  st->aec_en = 0;
  qorvak_aiot_reset(e.get());
  // The engine's reset turns aec_en back on, but keeps the canceller's own aecnlp_en and the
  // double-talk factors.
  EXPECT_EQ(st->aec_en, 1);
  EXPECT_EQ(st->aecnlp_en, 0);
  for (float a : st->alpha_dtd) ASSERT_EQ(a, 0.7f);
}

// ---- Residual stage --------------------------------------------------------

float power(const float* spec, int k) { return spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1]; }

TEST(Echo4Residual, SmoothingFollowsTheDoubleTalkFactor) {
  EchoPtr st(mdfEcho_create());
  ASSERT_NE(st, nullptr);
  const std::vector<float> mic = noise(640 * 4, 3000.0f, 3), lin = noise(640 * 4, 1000.0f, 4);
  std::vector<float> out(640), gain(161);
  auto frame = [&](int f) {
    // The residual stage works in place, so the linear signal is copied to out before each call.
    std::memcpy(out.data(), lin.data() + f * 640, 640 * sizeof(float));
    residualEcho_process(st.get(), mic.data() + f * 640, out.data(), gain.data());
  };
  // With factor 0 nothing of the past is kept, so after two frames the smoothed power must equal
  // the second frame's power alone.
  for (float& a : st->alpha_dtd) a = 0.0f;
  frame(0);
  frame(1);
  // A reference to the live state, so the later checks see the values of the latest frame; the
  // frozen vectors below are copies for the opposite reason.
  const qk::echo::ResidualGain& g = st->residual.est;
  for (int k = 0; k < kBins; ++k) ASSERT_FLOAT_EQ(g.P_M[k], power(st->residual.M[0], k)) << k;

  // With factor 1 the new frame has no weight, and the smoothed powers must stay bit for bit the
  // same.
  for (float& a : st->alpha_dtd) a = 1.0f;
  const std::vector<float> frozen(g.P_M, g.P_M + kBins), frozen_q(g.P_Q, g.P_Q + kBins);
  frame(2);
  EXPECT_EQ(std::vector<float>(g.P_M, g.P_M + kBins), frozen);
  EXPECT_EQ(std::vector<float>(g.P_Q, g.P_Q + kBins), frozen_q);

  // A NaN factor reads as 0 at the next frame's clamp and stays 0.
  st->alpha_dtd[9] = std::numeric_limits<float>::quiet_NaN();
  frame(3);
  EXPECT_EQ(st->alpha_dtd[9], 0.0f);
  // Bin 9 now follows the new frame entirely, as a factor of 0 demands, while the other bins still
  // have factor 1.
  EXPECT_FLOAT_EQ(g.P_M[9], power(st->residual.M[0], 9));
  for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(gain[k])) << k;
}

TEST(Echo4Residual, UnitGainReturnsThePreviousFrame) {
  EchoPtr st(mdfEcho_create());
  ASSERT_NE(st, nullptr);
  const std::vector<float> mic = noise(640 * 3, 3000.0f, 5), lin = noise(640 * 3, 2000.0f, 6);
  std::vector<float> out(640);
  for (int f = 0; f < 3; ++f) {
    std::memcpy(out.data(), lin.data() + f * 640, 640 * sizeof(float));
    residualEcho_analyse(st.get(), mic.data() + f * 640, out.data());
    // Replaces the gains between analysis and synthesis, so that only the transform, the windows
    // and the overlap are under test.
    for (float& g : st->residual.est.G) g = 1.0f;
    residualEcho_synthesise(st.get(), out.data());
    for (int i = 0; i < 640; ++i) {
      // The overlap delays the output by one frame: frame 0 gives silence, and frame 2 gives back
      // frame 1 to within 0.02 on the 16-bit scale.
      const float expected = f == 0 ? 0.0f : lin[(f - 1) * 640 + i];
      ASSERT_NEAR(out[i], expected, 0.02f) << "frame " << f << " sample " << i;
    }
  }
}

}  // namespace
