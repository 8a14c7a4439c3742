/*
 * Drives the OMLSA noise suppressor frame by frame with seeded random spectra and checks its
 * gains, its output and its internal state, then runs it on speech in noise. A spectrum is
 * interleaved (re, im) pairs, so 161 bins take 322 floats, and process() fills an output spectrum
 * and one gain per bin. The estimator carries state from frame to frame, so the tests count frames
 * from creation and work on instances of their own. suppress() wraps the same call in windowing, a
 * forward and inverse transform and overlap-add.
 */
#include "qk_omlsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qk_spxfft.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_root.h"

namespace {

using namespace qk::omlsa;

// Lets unique_ptr release a state through destroy(). unique_ptr does not call its deleter for
// null, so a failed create() just leaves an empty Owned.
struct Deleter {
  void operator()(OmlsaState* s) const { destroy(s); }
};
using Owned = std::unique_ptr<OmlsaState, Deleter>;

Owned make(const OmlsaParams& p = voxcore2_params()) { return Owned(create(p)); }

// The level is the standard deviation of each part, so the mean power of a bin is twice its
// square: 20000 for level 100. The generator comes by reference, so successive calls give
// different frames.
std::vector<float> noise_spectrum(int bins, float level, std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, level);
  std::vector<float> x(2 * bins);
  for (float& v : x) v = n(rng);
  return x;
}

TEST(OmlsaTest, EachUserGetsItsConstantsAndItsSpectralFloor) {
  struct Case {
    const char* name;
    OmlsaParams p;
    int bins;
    float alpha_s, floor, spectral_floor;
    qk::lsa::E1Fn e1;
  };
  // The expected constants are written out here rather than read from the presets, so a change to
  // a preset fails the test.
  const Case cases[] = {
      {"two-microphone", voxcore2_params(), 161, 0.9f, 1e-26f, 0.3f, qk::lsa::e1_gsl},
      {"four-microphone", quad_params(), 161, 0.9f, 1e-10f, 0.1f, qk::lsa::e1_gsl},
      {"classic", classic_params(), 481, 0.95f, 1e-10f, 0.0f, qk::lsa::e1_from_ei},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.bins, c.bins);
    EXPECT_EQ(c.p.alpha_s, c.alpha_s);
    EXPECT_EQ(c.p.floor, c.floor);
    EXPECT_EQ(c.p.spectral_floor, c.spectral_floor);
    EXPECT_EQ(c.p.e1, c.e1);
    EXPECT_TRUE(c.p.global_on && c.p.tonal_on);
    auto st = make(c.p);
    ASSERT_TRUE(st);
    std::mt19937 rng(3);
    std::vector<float> in, out(2 * c.bins), gain(c.bins);
    for (int f = 0; f < 60; ++f) {
      in = noise_spectrum(c.bins, 100.0f, rng);
      ASSERT_EQ(process(st.get(), in.data(), out.data(), gain.data()), 1);
    }
    int below = 0;
    for (int k = 0; k < c.bins; ++k) {
      ASSERT_TRUE(gain[k] >= 0.0f && gain[k] <= 1.0f) << k;
      // The gain array reports the gain before the spectral floor, while the output uses the
      // larger of the two. With a floor of 0.3, a gain of 0.2 scales the bin by 0.3; the classic
      // floor of 0 changes nothing.
      const float scale = std::max(gain[k], c.spectral_floor);
      ASSERT_FLOAT_EQ(out[2 * k], in[2 * k] * scale) << k;
      ASSERT_FLOAT_EQ(out[2 * k + 1], in[2 * k + 1] * scale) << k;
      below += gain[k] < 0.3f;
    }
    // Stationary noise is suppressed in most bins.
    EXPECT_GT(below, c.bins / 2);
  }
}

TEST(OmlsaTest, ConvolutionAndGlobalWindow) {
  const float x[] = {1, 2, 3}, h[] = {1, 1};
  float y[4] = {9, 9, 9, 9};
  // The result has 3 + 2 - 1 = 4 values: 1, 2 + 1, 3 + 2 and 3. The 9s show that the output is
  // overwritten, not added to.
  conv(x, h, 3, 2, y);
  EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{1, 3, 5, 3}));
  auto st = make();
  // Both values fit a Hann window 0.5 * (1 - cos(2 pi (i + 1) / 32)) divided by its sum of 16: the
  // peak gives 1 / 16, and index 0 gives 0.0096074 / 16.
  EXPECT_NEAR(st->global_win[15], 0.0625f, 1e-7f);
  EXPECT_NEAR(st->global_win[0], 0.00060046f, 1e-8f);
  float sum = 0.0f;
  for (float w : st->global_win) sum += w;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(OmlsaTest, PhasesFollowTheFrameCount) {
  auto st = make();
  std::mt19937 rng(5);
  std::vector<float> out(322), gain(161);
  auto in = noise_spectrum(161, 50.0f, rng);
  process(st.get(), in.data(), out.data(), gain.data());
  for (int k = 0; k < 161; ++k) {
    const float y2 = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1];
    // After a single frame the noise estimate is that frame's own power times a constant: a bin of
    // 30 + 40i has power 2500 and gives 3671.25.
    ASSERT_FLOAT_EQ(st->lambda_d[k], 1.4685f * y2) << k;
  }
  // Minima slots stay empty until frame 15, then hold S everywhere.
  for (int f = 2; f <= 15; ++f) {
    // The check comes before the call, so in round f it sees the state after f - 1 frames; the
    // last one looks at the slots after frame 14.
    EXPECT_EQ(st->SW[7][10], 0.0f) << f;
    in = noise_spectrum(161, 50.0f, rng);
    process(st.get(), in.data(), out.data(), gain.data());
  }
  for (int s = 0; s < kSlots; ++s) {
    ASSERT_EQ(st->SW[s][10], st->S[10]);
    ASSERT_EQ(st->SWt[s][10], st->St[10]);
  }
  // They roll at frame 30: the newest slot takes the sub-window minimum.
  for (int f = 16; f < 30; ++f) {
    in = noise_spectrum(161, 50.0f, rng);
    process(st.get(), in.data(), out.data(), gain.data());
  }
  // These must be read before frame 30 is processed, because that call shifts the slots and
  // restarts the running minimum.
  const float newest = st->Smin_sw[10], old1 = st->SW[1][10];
  in = noise_spectrum(161, 50.0f, rng);
  process(st.get(), in.data(), out.data(), gain.data());
  // Each old value moves down one slot. The minimum stored in slot 7 still includes frame 30, and
  // the running minimum then starts again from that same frame.
  EXPECT_EQ(st->SW[0][10], old1);
  EXPECT_EQ(st->SW[7][10], std::min(newest, st->S[10]));
  EXPECT_EQ(st->Smin_sw[10], st->S[10]);
}

TEST(OmlsaTest, FixedFloorWithTheSwitchOffAndGainBelowTheSpectralFloor) {
  OmlsaParams p = voxcore2_params();
  p.tonal_on = 0;
  auto st = make(p);
  std::mt19937 rng(9);
  std::vector<float> in, out(322), gain(161);
  for (int f = 0; f < 200; ++f) {
    in = noise_spectrum(161, 100.0f, rng);
    process(st.get(), in.data(), out.data(), gain.data());
  }
  float lowest = 1.0f;
  int at_floor = 0;
  for (int k = 0; k < 161; ++k) {
    lowest = std::min(lowest, gain[k]);
    // The comparison is exact on purpose: 0.12589253 is 10^(-18/20), a cut of 18 dB, and over 80
    // bins must land on that very float with none below it.
    at_floor += gain[k] == 0.12589253f;
  }
  EXPECT_EQ(lowest, 0.12589253f);
  EXPECT_GT(at_floor, 80);
  for (int k = 0; k < 161; ++k) {
    // Bins at or above 0.3 follow their own gain, so only the others can show that the output
    // stops at the spectral floor.
    if (gain[k] >= 0.3f) continue;
    ASSERT_FLOAT_EQ(out[2 * k], in[2 * k] * 0.3f);
  }
}

TEST(OmlsaTest, TonalRuleActsOnlyAfterFrame120) {
  // A tone switched on and off every 10 frames: its slow noise estimate
  // stands far above its neighbours', so once the rule may act (frame 121
  // on) its bins lose their speech presence.
  auto st = make();
  std::mt19937 rng(11);
  std::vector<float> out(322), gain(161);
  float before = 0.0f, after = 0.0f;
  // f counts from 0, so the samples at 105 and 125 are frames 106 and 126. Both are the sixth
  // frame of an on period (100..109 and 120..129), which makes the two gains comparable.
  for (int f = 0; f < 126; ++f) {
    auto in = noise_spectrum(161, 40.0f, rng);
    if ((f / 10) % 2 == 0) in[2 * 100] += 4000.0f;
    process(st.get(), in.data(), out.data(), gain.data());
    if (f == 105) before = gain[100];
    if (f == 125) after = gain[100];
  }
  EXPECT_GT(before, 0.5f);
  EXPECT_LT(after, 0.5f * before);
}

// The log callback has no context argument, so its text is collected in a variable outside the
// test, which clears it before use.
std::string g_logged;
// Appends the formatted text; vsnprintf cuts a message at 255 characters and terminates it.
void record_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[256];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_logged += buf;
}

TEST(OmlsaTest, SilenceStaysSilentAndNanRestartsTheEstimator) {
  // The 7s would remain in any output or gain that process() did not write.
  std::vector<float> zeros(322, 0.0f), out(322, 7.0f), gain(161, 7.0f);
  {
    auto st = make();
    for (int f = 0; f < 50; ++f) {
      process(st.get(), zeros.data(), out.data(), gain.data());
      for (int k = 0; k < 161; ++k) {
        ASSERT_EQ(out[2 * k], 0.0f);
        ASSERT_EQ(out[2 * k + 1], 0.0f);
        ASSERT_TRUE(gain[k] >= 0.0f && gain[k] <= 1.0f);
      }
    }
  }
  g_logged.clear();
  OmlsaParams p = voxcore2_params();
  p.log = record_log;
  auto st = make(p), fresh = make(p);
  std::mt19937 rng(13);
  std::vector<float> gain2(161), out2(322);
  for (int f = 0; f < 100; ++f) {
    auto in = noise_spectrum(161, 100.0f, rng);
    process(st.get(), in.data(), out.data(), gain.data());
  }
  // The second round shows that recovery works again after an earlier restart. The collected log
  // is not cleared in between.
  for (int round = 0; round < 2; ++round) {
    auto bad = noise_spectrum(161, 100.0f, rng);
    bad[2 * 50] = NAN;
    bad[2 * 90 + 1] = INFINITY;
    process(st.get(), bad.data(), out.data(), gain.data());
    // Comparisons with NaN are false, so this also fails for a NaN gain.
    for (float g : gain) ASSERT_TRUE(g >= 0.0f && g <= 1.0f);
    // Afterwards it runs exactly as a new instance on the same input.
    init(fresh.get(), p);
    for (int f = 0; f < 100; ++f) {
      auto in = noise_spectrum(161, 100.0f, rng);
      process(st.get(), in.data(), out.data(), gain.data());
      process(fresh.get(), in.data(), out2.data(), gain2.data());
      // The gains are compared without tolerance, so any trace of the broken frame left in the
      // state would show.
      ASSERT_EQ(gain, gain2) << f;
    }
    int suppressed = 0;
    for (float g : gain) suppressed += g < 0.3f;
    EXPECT_GT(suppressed, 80);
  }
  // Logged once, not per restart.
  EXPECT_EQ(g_logged, "omlsa: non-finite state, restarted\n");
}

// Block-level run over a spoken sentence in stationary white noise:
// 320-point square-root Hann frames at hop 160.
std::vector<float> suppress(const std::vector<float>& x) {
  qk::spxfft::Plan* plan = qk::spxfft::create(320);
  auto st = make();
  float w[320];
  // The window is applied before and after the transform, so each sample is weighted by sin^2 in
  // one frame and cos^2 in the next. They add up to 1, and unit gains would return the input.
  for (int n = 0; n < 320; ++n) w[n] = static_cast<float>(std::sin(M_PI * n / 320.0));
  std::vector<float> y(x.size(), 0.0f);
  float hist[160] = {}, ola[160] = {}, frame[320], spec[322], gain[161];
  // A tail shorter than 160 samples is not processed and stays zero in the result.
  for (size_t pos = 0; pos + 160 <= x.size(); pos += 160) {
    for (int n = 0; n < 160; ++n) {
      frame[n] = hist[n] * w[n];
      frame[160 + n] = x[pos + n] * w[160 + n];
      hist[n] = x[pos + n];
    }
    qk::spxfft::forward(plan, frame, spec);
    // The spectrum is suppressed in place, with input and output in the same buffer.
    process(st.get(), spec, spec, gain);
    qk::spxfft::inverse(plan, spec, frame);
    for (int n = 0; n < 160; ++n) {
      // The first half of the frame holds the previous block, so the output lags by 160 samples.
      // The saved overlap must be added before the next line replaces it.
      y[pos + n] = frame[n] * w[n] + ola[n];
      ola[n] = frame[160 + n] * w[160 + n];
    }
  }
  qk::spxfft::destroy(plan);
  return y;
}

TEST(OmlsaTest, SuppressesStationaryNoiseAndKeepsSpeech) {
  qktest::ScopedRoot root;
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  const auto speech = qktest::spoken("en", "The quick brown fox jumps over the lazy dog near the river bank.", 16000);
  ASSERT_FALSE(speech.empty());
  const size_t lead = 3 * 16000, tail = 16000;
  std::vector<float> clean(lead + speech.size() + tail, 0.0f);
  std::copy(speech.begin(), speech.end(), clean.begin() + lead);
  std::mt19937 rng(17);
  std::normal_distribution<float> n(0.0f, 300.0f);
  std::vector<float> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + n(rng);
  const auto y = suppress(noisy);
  // Noise only, after 2 s (the output lags by one hop).
  const size_t b = 2 * 16000, e = lead;
  const double in_db = 10 * std::log10(qktest::energy(noisy, b, e));
  // The range is shifted by the lag so that it covers the same input samples as the line above.
  const double out_db = 10 * std::log10(qktest::energy(y, b + 160, e + 160));
  EXPECT_GT(in_db - out_db, 8.0);
  // A bin is cut by at most 20 * log10(0.3) = -10.5 dB, so a drop above 11 dB would mean the floor
  // is not applied.
  EXPECT_LT(in_db - out_db, 11.0);  // the spectral floor 0.3 caps it
  const double speech_db = 10 * std::log10(qktest::energy(clean, lead, lead + speech.size()));
  const double kept_db = 10 * std::log10(qktest::energy(y, lead + 160, lead + speech.size() + 160));
  EXPECT_NEAR(kept_db, speech_db, 3.0);
}

}  // namespace
