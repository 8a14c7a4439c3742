// The engine's echo-cancelling blocks driven directly: the MDF canceller,
// the alternative canceller and their residual-echo stage.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

struct MdfDeleter {
  void operator()(MdfEcho* p) const { mdfEcho_free(p); }
};
struct AltDeleter {
  void operator()(AecNlp* p) const { aecNlp_free(p); }
};
using MdfPtr = std::unique_ptr<MdfEcho, MdfDeleter>;
using AltPtr = std::unique_ptr<AecNlp, AltDeleter>;

// Noise references and microphones that hear them through short paths.
struct Frames {
  explicit Frames(unsigned seed) : rng(seed) {}
  void next(float level, float* mic, float* ref) {
    std::normal_distribution<float> g(0.0f, level);
    for (int i = 0; i < 320; ++i) ref[i] = g(rng);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 160; ++i) {
        const int d = 5 + 3 * c;
        const float r0 = i >= d ? ref[i - d] : prev[0][160 + i - d];
        const float r1 = i >= d + 4 ? ref[160 + i - d - 4] : prev[1][160 + i - d - 4];
        mic[c * 160 + i] = 0.7f * r0 + 0.4f * r1;
      }
    std::memcpy(prev[0], ref, sizeof prev[0]);
    std::memcpy(prev[1], ref + 160, sizeof prev[1]);
  }
  std::mt19937 rng;
  float prev[2][160] = {};
};

TEST(EchoBlocks, SilenceGivesZerosAndNoDivergence) {
  MdfPtr mdf(mdfEcho_create());
  AltPtr alt(aecNlp_create());
  ASSERT_TRUE(mdf && alt);
  const float zero[320] = {};
  float lin[320], out[320], gain[161];
  for (int far_active : {0, 1}) {
    for (int n = 0; n < 30; ++n) {
      std::fill_n(out, 320, 1.0f);
      mdfEcho_process(mdf.get(), zero, zero, lin, out, gain, far_active);
      for (int i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0.0f);
      for (int i = 0; i < 320; ++i) ASSERT_EQ(lin[i], 0.0f);
      for (float g : gain) ASSERT_EQ(g, 1.0f);
      std::fill_n(out, 320, 1.0f);
      aecNlp_process(alt.get(), zero, zero, lin, out, far_active);
      for (int i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0.0f);
      for (int i = 0; i < 320; ++i) ASSERT_EQ(lin[i], 0.0f);
    }
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(qk::echo::mdf_divergence_count(mdf->short_filter[c]), 0);
      EXPECT_EQ(qk::echo::mdf_divergence_count(mdf->long_filter[c]), 0);
    }
    EXPECT_EQ(alt->S_mic, 0.0f);
    EXPECT_EQ(alt->S_err, 0.0f);
  }
}

// far_active 0 leaves the long filters as they were.
TEST(EchoBlocks, IdleFarEndLeavesLongFiltersAlone) {
  MdfPtr mdf(mdfEcho_create());
  Frames fr(3);
  float mic[320], ref[320], lin[320], out[320], gain[161];
  for (int n = 0; n < 40; ++n) {
    fr.next(3000.0f, mic, ref);
    mdfEcho_process(mdf.get(), mic, ref, lin, out, gain, 1);
  }
  std::vector<float> before[2];
  int count[2];
  for (int c = 0; c < 2; ++c) {
    count[c] = qk::echo::mdf_frame_count(mdf->long_filter[c]);
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 30; ++j) {
        const float* b = qk::echo::mdf_background(mdf->long_filter[c], 0, k, j);
        const float* f = qk::echo::mdf_foreground(mdf->long_filter[c], 0, k, j);
        before[c].insert(before[c].end(), b, b + 320);
        before[c].insert(before[c].end(), f, f + 320);
      }
  }
  for (int n = 0; n < 40; ++n) {
    fr.next(3000.0f, mic, ref);
    mdfEcho_process(mdf.get(), mic, ref, lin, out, gain, 0);
  }
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(qk::echo::mdf_frame_count(mdf->long_filter[c]), count[c]);
    std::vector<float> after;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 30; ++j) {
        const float* b = qk::echo::mdf_background(mdf->long_filter[c], 0, k, j);
        const float* f = qk::echo::mdf_foreground(mdf->long_filter[c], 0, k, j);
        after.insert(after.end(), b, b + 320);
        after.insert(after.end(), f, f + 320);
      }
    EXPECT_EQ(after, before[c]);
  }
}

// Windowed 320-point spectrum of [prev, cur] in double.
std::vector<std::complex<double>> spectrum(const float* prev, const float* cur) {
  std::vector<std::complex<double>> X(161);
  for (int k = 0; k <= 160; ++k) {
    std::complex<double> s = 0;
    for (int n = 0; n < 320; ++n) {
      const double v = (n < 160 ? prev[n] : cur[n - 160]) * std::sin(std::numbers::pi * n / 320);
      s += v * std::polar(1.0, -2 * std::numbers::pi * k * n / 320);
    }
    X[k] = s;
  }
  return X;
}

// Windowed inverse of a half spectrum (320 samples).
std::vector<double> inverse(const std::vector<std::complex<double>>& X) {
  std::vector<double> x(320);
  for (int n = 0; n < 320; ++n) {
    double s = X[0].real() + X[160].real() * (n % 2 ? -1 : 1);
    for (int k = 1; k < 160; ++k) s += 2 * (X[k] * std::polar(1.0, 2 * std::numbers::pi * k * n / 320)).real();
    x[n] = s / 320 * std::sin(std::numbers::pi * n / 320);
  }
  return x;
}

// Switch 0 and floor 1: the output is the per-bin choice of the smaller
// residual, with channel 1 repaired, resynthesised one frame late; the
// gain holds 161 ones. With switch 1 and floor 1 only gains above 1
// change bins. The
// idle long filter's constant 1e8 frame loses wherever its bin is larger
// (its float spectrum carries rounding noise of a few hundred, hence the
// wider tolerance).
TEST(EchoBlocks, ResidualChoiceWithoutGain) {
  struct Row {
    uint8_t on;
    bool idle_long;
    double tolerance;
  };
  for (const Row row : {Row{0, false, 0.05}, Row{1, false, 0.05}, Row{0, true, 300.0}, Row{1, true, 300.0}}) {
    SCOPED_TRACE(testing::Message() << int(row.on) << " " << row.idle_long);
    const uint8_t on = row.on;
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    float mic[3][320], sh[3][320], lg[3][320];
    for (int f = 0; f < 3; ++f)
      for (int i = 0; i < 320; ++i) {
        mic[f][i] = 20000.0f * g(rng);
        // Channel 1's output is louder than its microphone: repaired.
        sh[f][i] = (i < 160 ? 3000.0f : 40000.0f) * g(rng);
        lg[f][i] = row.idle_long ? 100000000.0f : 3000.0f * g(rng);
      }
    ResidualEchoState st{};
    residualEcho_init(&st, &qk::lsa::e1_from_ei);
    float out[320], gain[161];
    std::vector<double> expect_overlap[2] = {std::vector<double>(160, 0.0), std::vector<double>(160, 0.0)};
    std::vector<double> pm(161, 0.0), pq(161, 0.0);
    const float zero[160] = {};
    for (int f = 0; f < 3; ++f) {
      std::memcpy(out, sh[f], sizeof out);
      residualEcho_process(&st, mic[f], out, lg[f], on, 1.0f, gain);
      std::vector<std::complex<double>> Q[2], M[2];
      for (int c = 0; c < 2; ++c) {
        const float* p = f ? &sh[f - 1][c * 160] : zero;
        Q[c] = spectrum(p, &sh[f][c * 160]);
        const auto R = spectrum(f ? &lg[f - 1][c * 160] : zero, &lg[f][c * 160]);
        M[c] = spectrum(f ? &mic[f - 1][c * 160] : zero, &mic[f][c * 160]);
        for (int k = 0; k <= 160; ++k)
          if (std::norm(Q[c][k]) > std::norm(R[k])) Q[c][k] = R[k];
      }
      // The gain estimate's replacement step on channel 0.
      for (int k = 0; k <= 160 && on; ++k) {
        pm[k] = 0.3 * pm[k] + 0.7 * std::norm(M[0][k]);
        pq[k] = 0.3 * pq[k] + 0.7 * std::norm(Q[0][k]);
        if (pq[k] > 1.5 * pm[k]) Q[0][k] = M[0][k];
      }
      for (int k = 0; k <= 160; ++k)
        if (std::norm(Q[1][k]) > 1.5 * std::norm(M[1][k]))
          Q[1][k] = std::norm(M[1][k]) > std::norm(Q[0][k]) ? Q[0][k] : M[1][k];
      // Floor 1 leaves the bins alone wherever the gain is at most 1.
      for (int c = 0; c < 2; ++c)
        for (int k = 0; k <= 160; ++k) Q[c][k] *= std::max(gain[k], 1.0f);
      for (int c = 0; c < 2; ++c) {
        const std::vector<double> y = inverse(Q[c]);
        for (int i = 0; i < 160; ++i)
          ASSERT_NEAR(out[c * 160 + i], y[i] + expect_overlap[c][i], row.tolerance) << f << " " << c << " " << i;
        for (int i = 0; i < 160; ++i) expect_overlap[c][i] = y[160 + i];
      }
      if (!on) {
        for (float v : gain) ASSERT_EQ(v, 1.0f);
      }
    }
    residualEcho_release(&st);
  }
}

// The single form with a silent input: gain 1, output 0.
TEST(EchoBlocks, SingleFormSilence) {
  ResidualEchoState st{};
  residualEcho_init(&st, &qk::lsa::e1_gsl);
  const float zero[320] = {};
  float out[320];
  for (int n = 0; n < 3; ++n) {
    std::fill_n(out, 320, 0.0f);
    residualEcho_process(&st, zero, out, 0.1f);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    for (float g : st.est.G) ASSERT_EQ(g, 1.0f);
  }
  residualEcho_release(&st);
}

// Reset puts the residual floor back to 0.5 for both cancellers.
TEST(EchoBlocks, ResetRestoresTheFloor) {
  MdfPtr mdf(mdfEcho_create());
  AltPtr alt(aecNlp_create());
  mdf->residual_min = 0.1f;
  mdf->nlp_enabled = 0;
  alt->residual_min = 0.2f;
  mdfEcho_reset(mdf.get());
  aecNlp_reset(alt.get());
  EXPECT_EQ(mdf->residual_min, 0.5f);
  EXPECT_EQ(mdf->nlp_enabled, 0);  // the switch keeps its value
  EXPECT_EQ(alt->residual_min, 0.5f);
}

// A NaN microphone sample: that channel's linear output is a zero frame,
// the short filter logs its reset line, the long filter resets silently.
TEST(EchoBlocks, NanMicrophoneResetsTheFilters) {
  qktest::ScopedRoot root;
  MdfPtr mdf(mdfEcho_create());
  Frames fr(4);
  float mic[320], ref[320], lin[320], out[320], gain[161];
  for (int n = 0; n < 20; ++n) {
    fr.next(3000.0f, mic, ref);
    mdfEcho_process(mdf.get(), mic, ref, lin, out, gain, 1);
  }
  fr.next(3000.0f, mic, ref);
  mic[40] = std::numeric_limits<float>::quiet_NaN();
  CaptureStdout();
  mdfEcho_process(mdf.get(), mic, ref, lin, out, gain, 1);
  const std::string log = GetCapturedStdout();
  for (int i = 0; i < 160; ++i) ASSERT_EQ(lin[i], 0.0f);
  for (int i = 160; i < 320; ++i) ASSERT_TRUE(std::isfinite(lin[i]));
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  const std::string line = "The echo canceller started acting funny and got slapped (reset).";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);  // the long filter says nothing
  EXPECT_EQ(qk::echo::mdf_frame_count(mdf->short_filter[0]), 0);
  EXPECT_EQ(qk::echo::mdf_frame_count(mdf->long_filter[0]), 0);
  EXPECT_EQ(qk::echo::mdf_frame_count(mdf->short_filter[1]), 21);
}

// Alternative canceller with a silent reference: P decays by 0.995 per
// frame and a full-scale microphone passes through linear_out unchanged.
TEST(EchoBlocks, AlternativeWithSilentReference) {
  AltPtr alt(aecNlp_create());
  const float zero[320] = {};
  float mic[320], lin[320], out[320];
  for (int i = 0; i < 320; ++i) mic[i] = (i / 7) % 2 ? 32767.0f : -32768.0f;
  for (int n = 1; n <= 20; ++n) {
    aecNlp_process(alt.get(), zero, mic, lin, out, 1);
    for (int i = 0; i < 320; ++i) ASSERT_EQ(lin[i], mic[i]);
    const float expect = std::pow(0.995f, float(n));
    for (int m = 0; m < 2; ++m)
      for (int c = 0; c < 2; ++c)
        for (int j = 0; j < kAltBlocks; ++j)
          for (int k = 0; k < qk::vc2::kBins; k += 40) ASSERT_NEAR(alt->P[m][c][j][k], expect, 1e-4f) << n;
  }
}

// The 3 dB test resets the linear stage only on frames with far_active.
TEST(EchoBlocks, AlternativeResetsOnlyWithFarActive) {
  for (const int far_active : {0, 1}) {
    SCOPED_TRACE(far_active);
    AltPtr alt(aecNlp_create());
    Frames fr(6);
    float mic[320], ref[320], lin[320], out[320];
    for (int n = 0; n < 30; ++n) {
      fr.next(3000.0f, mic, ref);
      aecNlp_process(alt.get(), ref, mic, lin, out, 1);
    }
    // The microphones go quiet while the far end plays on: the echo
    // estimate makes the error far stronger than the microphone.
    bool reset = false;
    for (int n = 0; n < 60 && !reset; ++n) {
      fr.next(3000.0f, mic, ref);
      for (float& v : mic) v *= 0.001f;
      aecNlp_process(alt.get(), ref, mic, lin, out, far_active);
      float w = 0.0f;
      for (float v : alt->W[0][0][0]) w += std::fabs(v);
      reset = w == 0.0f;
    }
    EXPECT_EQ(reset, far_active == 1);
  }
}

// A NaN and an infinity in the input: the alternative canceller's state
// (energies, uncertainties, filter) is finite again and it cancels again.
TEST(EchoBlocks, AlternativeRecoversFromBadSamples) {
  qktest::ScopedRoot root;
  AltPtr alt(aecNlp_create());
  Frames fr(8);
  float mic[320], ref[320], lin[320], out[320];
  CaptureStdout();
  for (int n = 0; n < 300; ++n) {
    fr.next(3000.0f, mic, ref);
    if (n == 100) mic[3] = std::numeric_limits<float>::quiet_NaN();
    if (n == 101) ref[200] = std::numeric_limits<float>::infinity();
    aecNlp_process(alt.get(), ref, mic, lin, out, 1);
  }
  GetCapturedStdout();
  EXPECT_TRUE(std::isfinite(alt->S_mic));
  EXPECT_TRUE(std::isfinite(alt->S_err));
  double in = 0, res = 0;
  for (int n = 0; n < 20; ++n) {
    fr.next(3000.0f, mic, ref);
    aecNlp_process(alt.get(), ref, mic, lin, out, 1);
    for (int i = 0; i < 160; ++i) {
      in += double(mic[i]) * mic[i];
      res += double(lin[i]) * lin[i];
    }
  }
  EXPECT_GT(10 * std::log10(in / res), 15.0);
}

TEST(EchoBlocks, FreeTakesNull) {
  mdfEcho_free(nullptr);
  aecNlp_free(nullptr);
}

}  // namespace
