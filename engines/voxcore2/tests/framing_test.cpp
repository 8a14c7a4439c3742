// The exported STFT framing (feature_* and synthetic_*) at every rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qorvak_voxcore2_dnn.h"
#include "scenes.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

constexpr int kRates[] = {8000, 16000, 32000, 48000};

// The objects are large; tests keep them on the heap.
struct Objects {
  std::unique_ptr<QorvakFeature> f = std::make_unique<QorvakFeature>();
  std::unique_ptr<SyntheticState> s = std::make_unique<SyntheticState>();
  Objects(int rate) {
    CaptureStdout();
    feature_reset(f.get(), rate);
    synthetic_reset(s.get(), rate);
    GetCapturedStdout();
  }
};

// Speech by espeak-ng with sox pink noise at `rate`, about 2 s.
std::vector<float> noisy_speech(int rate, const std::string& folder) {
  std::vector<float> speech = qktest::spoken("en-us", "The quick brown fox jumps over the lazy dog.", rate);
  if (speech.empty()) return {};
  const std::string path = folder + "/noise" + std::to_string(rate) + ".wav";
  if (!qktest::run_program({"sox", "-R", "-n", "-r", std::to_string(rate), "-b", "16", "-c", "1", path,
                            "synth", "2", "pinknoise", "vol", "0.05"})) {
    return {};
  }
  const std::vector<float> noise = qktest::read_wav_mono(path);
  if (noise.empty()) return {};
  speech.resize(std::min(speech.size(), noise.size()));
  for (size_t i = 0; i < speech.size(); ++i) speech[i] += noise[i];
  return speech;
}

class Framing : public ::testing::TestWithParam<int> {};

// Push, an all-ones mask, pop and overlap-add over consecutive two-hop
// frames give the input one hop late, scaled by the window pair's ripple
// w[i]^2 + w[i + hop]^2 (near 1 for the symmetric window).
TEST_P(Framing, RoundTripIsTheInputOneHopLate) {
  const int rate = GetParam();
  qktest::ScopedRoot root;
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  const std::vector<float> x = noisy_speech(rate, root.path());
  ASSERT_FALSE(x.empty());
  Objects o(rate);
  const int hop = rate / 100, n = 2 * hop;
  ASSERT_EQ(o.f->N, n);
  ASSERT_EQ(o.s->hop, hop);
  std::vector<float> ones(n / 2 + 1, 1.0f), ripple(hop);
  double worst_ripple = 0.0;
  for (int i = 0; i < hop; ++i) {
    const double a = std::sin(M_PI * i / (n - 1)), b = std::sin(M_PI * (i + hop) / (n - 1));
    ripple[i] = float(a * a + b * b);
    worst_ripple = std::max(worst_ripple, std::abs(ripple[i] - 1.0));
  }
  EXPECT_LT(worst_ripple, 3.5 / n);
  const float peak = std::abs(*std::max_element(x.begin(), x.end(), [](float a, float b) {
    return std::abs(a) < std::abs(b);
  }));
  double err = 0.0, sig = 0.0;
  const int frames = int(x.size()) / hop - 1;
  for (int f = 0; f < frames; ++f) {
    ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data() + size_t(f) * hop), 1);
    feature_apply_mask(o.f.get(), ones.data(), 0, 1.0f);
    ASSERT_EQ(feature_pop_one_frame(o.f.get()), 1);
    synthetic_write(o.s.get(), o.f->output);
    if (f == 0) continue;  // no previous frame to overlap with
    for (int i = 0; i < hop; ++i) {
      const float want = ripple[i] * x[size_t(f) * hop + i];
      err += double(o.s->out[i] - want) * (o.s->out[i] - want);
      sig += double(want) * want;
      // Float rounding of the transforms scales with the frame's level.
      ASSERT_NEAR(o.s->out[i], want, 2e-6f * peak) << f << " " << i;
    }
  }
  EXPECT_LT(10.0 * std::log10(err / sig), -80.0);
}

// zero_nyquist 1 clears bin N/2 whatever the mask; 0 scales it by the mask.
TEST_P(Framing, NyquistBinFollowsTheMode) {
  const int rate = GetParam();
  Objects o(rate);
  const int n = o.f->N;
  std::mt19937 rng(rate);
  std::normal_distribution<float> g(0.0f, 1000.0f);
  std::vector<float> x(n), mask(n / 2 + 1, 1.0f);
  for (float& v : x) v = g(rng);
  mask[n / 2] = 0.25f;
  for (const int mode : {1, 0, 2}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data()), 1);
    const float nyq = o.f->spectrum[n], below = o.f->spectrum[n - 2];
    ASSERT_NE(nyq, 0.0f);
    feature_apply_mask(o.f.get(), mask.data(), mode, 1.0f);
    EXPECT_FLOAT_EQ(o.f->spectrum[n - 2], below * float(std::pow(1.0f + 1e-7f, 1.0f)));
    if (mode == 1) {
      EXPECT_EQ(o.f->spectrum[n], 0.0f);
      EXPECT_EQ(o.f->spectrum[n + 1], 0.0f);
    } else {
      EXPECT_FLOAT_EQ(o.f->spectrum[n], nyq * std::pow(0.25f + 1e-7f, 1.0f));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Framing, ::testing::ValuesIn(kRates));

TEST(FramingFaults, NegativeMaskWithFractionalExponentLeavesTheBin) {
  Objects o(16000);
  std::vector<float> x(320, 100.0f), mask(161, 0.5f);
  for (int i = 0; i < 320; ++i) x[i] = float(1000.0 * std::sin(0.3 * i));
  ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data()), 1);
  const float re = o.f->spectrum[2 * 7], im = o.f->spectrum[2 * 7 + 1], re8 = o.f->spectrum[16];
  mask[7] = -0.5f;
  CaptureStdout();
  feature_apply_mask(o.f.get(), mask.data(), 1, 0.5f);
  EXPECT_EQ(GetCapturedStdout(), "QORVAK_NS_FRONT: mask is negative number: -0.500000\n");
  EXPECT_EQ(o.f->spectrum[2 * 7], re);
  EXPECT_EQ(o.f->spectrum[2 * 7 + 1], im);
  EXPECT_FLOAT_EQ(o.f->spectrum[16], re8 * std::pow(0.5f + 1e-7f, 0.5f));
}

// A NaN sample resets the analysis object (spectrum cleared, window kept)
// and the push returns 0; a NaN bin before the pop, or an inverse that
// turns non-finite, refuses the pop.
TEST(FramingFaults, NanInPushResetsAndNanBeforePopRefuses) {
  Objects o(16000);
  std::vector<float> x(320, 0.0f);
  for (int i = 0; i < 320; ++i) x[i] = float(500.0 * std::cos(0.1 * i));
  ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data()), 1);
  const std::vector<float> window(o.f->window, o.f->window + 320);
  x[100] = std::numeric_limits<float>::quiet_NaN();
  CaptureStdout();
  EXPECT_EQ(feature_push_one_frame(o.f.get(), x.data()), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "QORVAK_NS_FRONT: Error:FEATURE find nan, the params of QorvakFeature will be reset.\n");
  for (int i = 0; i < 322; ++i) ASSERT_EQ(o.f->spectrum[i], 0.0f) << i;
  EXPECT_EQ(std::vector<float>(o.f->window, o.f->window + 320), window);
  EXPECT_EQ(o.f->N, 320);

  struct Case {
    float value;
    const char* line;
  };
  for (const Case c : {Case{std::numeric_limits<float>::quiet_NaN(), "warning:FEATURE(ifft 1) find nan"},
                       Case{std::numeric_limits<float>::infinity(), "warning:FEATURE(ifft 2) find nan"}}) {
    x[100] = 1.0f;
    ASSERT_EQ(feature_push_one_frame(o.f.get(), x.data()), 1);
    o.f->spectrum[2 * 40] = c.value;
    std::fill_n(o.f->output, 320, 7.0f);
    CaptureStdout();
    EXPECT_EQ(feature_pop_one_frame(o.f.get()), 0);
    EXPECT_EQ(GetCapturedStdout(), std::string("QORVAK_NS_FRONT: ") + c.line + "\n");
    if (c.line[22] == '1') {
      EXPECT_EQ(o.f->output[5], 7.0f);  // nothing transformed
    }
  }
}

TEST(FramingFaults, UnsupportedRatesAndNullObjects) {
  Objects o(32000);
  CaptureStdout();
  feature_set_sample_rate(o.f.get(), 44100);
  synthetic_set_sample_rate(o.s.get(), 44100);
  EXPECT_EQ(GetCapturedStdout(),
            "QORVAK_NS_FRONT: error: feature set sample_rate : 44100\n"
            "QORVAK_NS_FRONT: error: synthetic set sample_rate : 44100\n");
  EXPECT_EQ(o.f->N, 640);  // unchanged
  EXPECT_EQ(o.f->sample_rate, 32000);
  EXPECT_EQ(o.s->hop, 160);  // falls back to 16 kHz
  EXPECT_EQ(o.s->sample_rate, 16000);

  EXPECT_EQ(feature_push_one_frame(nullptr, nullptr), 1);
  EXPECT_EQ(feature_pop_one_frame(nullptr), 0);
  feature_reset(nullptr, 16000);
  feature_apply_mask(nullptr, nullptr, 1, 1.0f);
  synthetic_write(nullptr, nullptr);

  // An object that no supported rate ever set up is refused, not read
  // past its arrays.
  auto raw = std::make_unique<QorvakFeature>();
  raw->N = 100000;
  std::vector<float> x(960, 1.0f);
  CaptureStdout();
  EXPECT_EQ(feature_push_one_frame(raw.get(), x.data()), 0);
  EXPECT_EQ(feature_pop_one_frame(raw.get()), 0);
  EXPECT_NE(GetCapturedStdout().find("error: feature has no sample rate"), std::string::npos);
}

}  // namespace
