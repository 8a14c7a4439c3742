// The LSTM mask estimator against a plain scalar forward pass (double
// precision, no BLAS), with the shipped tables and with random ones, and
// the cases of its interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lstm_ns.h"
#include "wake_fixture.h"

namespace qk::waketest {
namespace {

using qk::wake::kLstmBins16;
using qk::wake::kLstmBins8;
using qk::wake::kLstmGates;
using qk::wake::kLstmLayers;
using qk::wake::kLstmUnits;
using qk::wake::LstmNsTables;

// Owns the arrays of a random table set.
struct RandomTables {
  // All arrays are drawn from one generator in turn, so a seed fixes the whole set, and reordering
  // the fills changes every table drawn after that point.
  RandomTables(int bins, unsigned seed, bool with_exponents) {
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<float>& v, size_t n, float lo, float hi) {
      std::uniform_real_distribution<float> d(lo, hi);
      v.resize(n);
      for (float& x : v) x = d(rng);
    };
    for (int l = 0; l < kLstmLayers; ++l) {
      // One row per gate output. The first layer reads the spectral features, so its rows are as
      // long as the bin count; the later layers read the units of the layer before.
      fill(w_in[l], static_cast<size_t>(kLstmGates) * (l == 0 ? bins : kLstmUnits), -0.4f, 0.4f);
      fill(w_rec[l], static_cast<size_t>(kLstmGates) * kLstmUnits, -0.4f, 0.4f);
      fill(bias[l], kLstmGates, -0.5f, 0.5f);
    }
    fill(dense_w, static_cast<size_t>(bins) * kLstmUnits, -0.5f, 0.5f);
    fill(dense_b, bins, -1.0f, 1.0f);
    fill(blend, bins, 0.0f, 1.0f);
    t.bins = bins;
    // The pointers are taken after the fills, since resizing a vector can move its storage.
    for (int l = 0; l < kLstmLayers; ++l) {
      t.w_in[l] = w_in[l].data();
      t.w_rec[l] = w_rec[l].data();
      t.bias[l] = bias[l].data();
    }
    t.dense_w = dense_w.data();
    t.dense_b = dense_b.data();
    t.blend = blend.data();
    // Without exponents the three pointers stay null, and the reference then uses 0.5, 2 and 0.5.
    // The 16 kHz set covers that path and the 8 kHz set the other.
    if (with_exponents) {
      fill(a, bins, 0.3f, 0.7f);
      fill(k, bins, 1.0f, 3.0f);
      fill(e, bins, 0.3f, 0.7f);
      t.exp_a = a.data();
      t.off_k = k.data();
      t.exp_e = e.data();
    }
  }
  std::vector<float> w_in[kLstmLayers], w_rec[kLstmLayers], bias[kLstmLayers], dense_w, dense_b, blend, a, k, e;
  LstmNsTables t{};
};

// The estimator as the description states it, step by step.
struct Reference {
  // Keeps a reference to the tables, not a copy, so they must outlive this object. The running
  // means and the network state start at zero, as after a reset of the estimator.
  explicit Reference(const LstmNsTables& t) : t(t), slow(t.bins, 0.0), fast(t.bins, 0.0) {
    for (auto& v : h) v.assign(kLstmUnits, 0.0);
    for (auto& v : c) v.assign(kLstmUnits, 0.0);
  }
  static double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }
  // Computes one frame's mask and carries the means, cells and outputs on to the next call, so
  // frames must come in the same order as in the estimator. The parameter f divides the magnitudes
  // and eps keeps the mean above zero.
  std::vector<double> run(const float* spec, double f, double eps) {
    const int n = t.bins;
    std::vector<double> y(n);
    for (int b = 0; b < n; ++b) {
      const double x = std::hypot(static_cast<double>(spec[2 * b]), static_cast<double>(spec[2 * b + 1])) / f;
      // Two running means of the magnitude, slow and fast. A first frame with x = 1 gives 0.015
      // and 0.08.
      slow[b] = 0.985 * slow[b] + 0.015 * x;
      fast[b] = 0.92 * fast[b] + 0.08 * x;
      // The table blends the two means per bin. With a blend of 0.5 the example gives m of about
      // 0.0475.
      const double m = t.blend[b] * slow[b] + (1.0 - t.blend[b]) * fast[b] + eps;
      const double a = t.exp_a ? t.exp_a[b] : 0.5, k = t.off_k ? t.off_k[b] : 2.0, e = t.exp_e ? t.exp_e[b] : 0.5;
      // Level normalisation, then root compression with an offset. With the default exponents the
      // example gives 1 / 0.218 + 2 = 6.59, and sqrt(6.59) - sqrt(2) is about 1.15. Subtracting
      // the offset's own power makes a silent bin exactly 0.
      y[b] = std::pow(x / (std::pow(m, a) + 1e-12) + k, e) - std::pow(k, e);
    }
    for (int l = 0; l < kLstmLayers; ++l) {
      const int in = l == 0 ? n : kLstmUnits;
      // All gate sums are formed before any state changes, because each needs the previous frame's
      // outputs in h; updating a unit early would feed new values into later rows.
      std::vector<double> g(kLstmGates);
      for (int r = 0; r < kLstmGates; ++r) {
        double s = t.bias[l][r];
        for (int i = 0; i < in; ++i) s += t.w_in[l][r * in + i] * y[i];
        for (int i = 0; i < kLstmUnits; ++i) s += t.w_rec[l][r * kLstmUnits + i] * h[l][i];
        g[r] = s;
      }
      for (int j = 0; j < kLstmUnits; ++j) {
        // The rows come in four groups of 64: input gate, candidate, forget gate and output gate.
        // The cell is updated first because the output on the next line reads its new value.
        c[l][j] = sig(g[j]) * std::tanh(g[64 + j]) + sig(g[128 + j]) * c[l][j];
        h[l][j] = sig(g[192 + j]) * std::tanh(c[l][j]);
      }
      // The layer's outputs become the next layer's input, so y shrinks from the bin count to the
      // number of units.
      y = h[l];
    }
    std::vector<double> mask(n);
    for (int b = 0; b < n; ++b) {
      double s = t.dense_b[b];
      for (int i = 0; i < kLstmUnits; ++i) s += t.dense_w[b * kLstmUnits + i] * y[i];
      // The sigmoid keeps each mask value between 0 and 1.
      mask[b] = sig(s);
    }
    return mask;
  }
  const LstmNsTables& t;
  std::vector<double> slow, fast;
  std::vector<double> h[kLstmLayers], c[kLstmLayers];
};

// Speech-like spectra on the estimator's input scale: a harmonic comb over
// noise, changing from frame to frame.
std::vector<float> test_spectrum(int frame, int bins) {
  // Seeded by the frame number, so asking for the same frame and bin count again gives the same
  // spectrum; tests rely on this when they feed two states alike.
  std::mt19937 rng(1000 + frame);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> s(2 * bins);
  // The comb's spacing runs from 4 to 7 bins over seven frames. At 4 the peaks lie at bins 2, 6
  // and 10, with zeros at 0, 4 and 8.
  const double f0 = 4.0 + (frame % 7) * 0.5;
  for (int b = 0; b < bins; ++b) {
    const double harm = std::fabs(std::sin(3.14159 * b / f0));
    // Every third frame has the comb at a fifth of its strength, 0.06 instead of 0.3, so the
    // running means see level changes.
    s[2 * b] = d(rng) + static_cast<float>(0.3 * harm * (frame % 3 == 0 ? 0.2 : 1.0));
    s[2 * b + 1] = d(rng);
  }
  return s;
}

class LstmNsTest : public WakeEngineTest {
 protected:
  void SetUp() override {
    WakeEngineTest::SetUp();
    // The pattern makes a field that reset forgets show up as garbage, where zeroed memory could
    // hide it.
    std::memset(&st_, 0xA5, sizeof st_);  // caller memory is not cleared
  }
  DnnNsState st_;
};

struct ForwardCase {
  const char* name;
  int rate;
  bool random;
};

TEST_F(LstmNsTest, MatchesTheScalarForwardPass) {
  const RandomTables r16(kLstmBins16, 7, false), r8(kLstmBins8, 8, true);
  const ForwardCase cases[] = {
      {"shipped 16k", 16000, false}, {"random 16k", 16000, true}, {"shipped 48k", 48000, false},
      {"shipped 8k", 8000, false},   {"random 8k", 8000, true},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool narrow = c.rate == 8000;
    const int bins = narrow ? kLstmBins8 : kLstmBins16;
    // A null table pointer selects the shipped tables; the random sets replace them for their own
    // rate.
    qk::wake::lstm_ns_reset(&st_, c.rate, c.random ? &r16.t : nullptr, c.random ? &r8.t : nullptr);
    // Read back from the state, so the reference works with the very tables the estimator has
    // selected, shipped or random.
    const LstmNsTables& t = narrow ? *st_.tables8 : *st_.tables16;
    Reference ref(t);
    const std::vector<float> zeros(2 * bins, 0.0f);
    double worst = 0.0, spread = 0.0;
    for (int f = 0; f < 30; ++f) {
      const std::vector<float> spec = test_spectrum(f, bins);
      ASSERT_EQ(dnn_ns_run(&st_, c.rate, spec.data(), zeros.data(), nullptr), 1);
      // The divisor is a whole number: 1 at 8000 and 16000, 3 at 48000. The small constant added
      // to the mean also differs between the two networks.
      const std::vector<double> want = ref.run(spec.data(), c.rate >= 16000 ? c.rate / 16000 : 1,
                                               narrow ? 1e-6 : 1e-5);
      ASSERT_EQ(st_.cnn_mask, st_.mask);
      for (int b = 0; b < bins; ++b) {
        // The worst error over all 30 frames is kept, so a drift that builds up in the recurrent
        // state counts as well as an error in a single frame.
        worst = std::max(worst, std::fabs(st_.cnn_mask[b] - want[b]));
        // Measures how far the expected mask departs from its value in bin 0; a flat mask would
        // let a broken network match too easily.
        spread = std::max(spread, std::fabs(want[b] - want[0]));
      }
    }
    EXPECT_LT(worst, 2e-4);
    if (c.random) { EXPECT_GT(spread, 0.05); }  // the random tables really exercise the network
  }
}

// The shipped tables are trained: steady white noise, from about -40 to
// -13 dBFS (bins of the spectrum over 32767), is taken down within a
// second; the mask of every bin that carries it falls well below 1.
TEST_F(LstmNsTest, ShippedMaskLowersSteadyNoise) {
  const std::vector<float> zeros(2 * kLstmBins16, 0.0f);
  for (const float level : {0.1f, 0.5f, 2.0f}) {
    SCOPED_TRACE(level);
    // Each level starts from a fresh state, so what was learnt from the previous one cannot help.
    dnn_ns_reset(&st_, 16000);
    std::mt19937 rng(11);
    std::normal_distribution<float> d(0.0f, level);
    double sum = 0.0;
    for (int f = 0; f < 150; ++f) {
      std::vector<float> spec(2 * kLstmBins16);
      for (float& v : spec) v = d(rng);
      ASSERT_EQ(dnn_ns_run(&st_, 16000, spec.data(), zeros.data(), nullptr), 1);
      // The first 100 frames are left out while the running means settle; the last 50 are summed
      // over bins 2 to 159.
      if (f >= 100)
        for (int b = 2; b < kLstmBins16 - 1; ++b) sum += st_.cnn_mask[b];
    }
    // Divides by 50 frames times 158 bins, 7900 values, so the limit of 0.2 holds for the mean and
    // a single bin may lie above it.
    EXPECT_LT(sum / (50.0 * (kLstmBins16 - 3)), 0.2);
  }
}

TEST_F(LstmNsTest, MaskIsZeroAfterResetAndTheNetworksAfterARun) {
  dnn_ns_reset(&st_, 16000);
  EXPECT_EQ(st_.bins16, 161);
  // The network that the rate does not use is left with a single bin.
  EXPECT_EQ(st_.bins8, 1);
  // The public mask pointer leads into the state itself, so a state copied bytewise would still
  // point at the original's mask.
  ASSERT_EQ(st_.cnn_mask, st_.mask);
  for (int b = 0; b < kLstmBins16; ++b) ASSERT_EQ(st_.cnn_mask[b], 0.0f);
  ASSERT_EQ(st_.band_gain, st_.post_gain);
  for (float g : st_.post_gain) ASSERT_EQ(g, 1.0f);
  EXPECT_EQ(count(take_log(), "dnn type 1"), 1);
  const std::vector<float> spec = test_spectrum(0, kLstmBins16), zeros(2 * kLstmBins16, 0.0f);
  ASSERT_EQ(dnn_ns_run(&st_, 16000, spec.data(), zeros.data(), nullptr), 1);
  // The sigmoid's output: no bin is left at the reset's zero.
  for (int b = 0; b < kLstmBins16; ++b) {
    ASSERT_GT(st_.cnn_mask[b], 0.0f) << b;
    ASSERT_LT(st_.cnn_mask[b], 1.0f) << b;
  }
}

// 44100 is logged and runs the 161-bin network on features halved: the
// same masks as 16000 with the spectrum divided by 2.
TEST_F(LstmNsTest, UnsupportedRateIsLoggedAndDividesTheFeatures) {
  dnn_ns_reset(&st_, 44100);
  EXPECT_EQ(count(take_log(), "unsupport samplerate : 44100"), 1);
  EXPECT_EQ(st_.sample_rate, 44100u);
  DnnNsState twin;
  dnn_ns_reset(&twin, 16000);
  // 44100 / 100 + 1 gives 442 bins. The network reads only the first 161 of them, while the copy
  // to the output covers them all.
  const std::vector<float> zeros(2 * 442, 0.0f);
  std::vector<float> out(2 * 442, -1.0f);
  for (int f = 0; f < 5; ++f) {
    std::vector<float> spec = test_spectrum(f, 442);
    ASSERT_EQ(dnn_ns_run(&st_, 44100, spec.data(), zeros.data(), out.data()), 1);
    EXPECT_EQ(out, spec);  // rate / 100 + 1 bins copied
    // 44100 / 16000 is 2 in whole numbers, so halving the spectrum for the 16000 twin, whose
    // divisor is 1, gives both networks the same features.
    for (float& v : spec) v *= 0.5f;
    ASSERT_EQ(dnn_ns_run(&twin, 16000, spec.data(), zeros.data(), nullptr), 1);
    for (int b = 0; b < kLstmBins16; ++b) ASSERT_NEAR(st_.mask[b], twin.mask[b], 1e-6) << b;
  }
}

// A NaN bin: result 0, a mask of ones, the log line; the next frame runs
// as on a fresh state.
TEST_F(LstmNsTest, NanBinResetsTheNetwork) {
  struct Case {
    int rate, bins;
  };
  for (const Case c : {Case{16000, kLstmBins16}, Case{8000, kLstmBins8}}) {
    SCOPED_TRACE(c.rate);
    dnn_ns_reset(&st_, c.rate);
    const std::vector<float> zeros(2 * c.bins, 0.0f);
    // Four ordinary frames fill the recurrent state first; otherwise a reset could not be told
    // from a state that was still fresh.
    for (int f = 0; f < 4; ++f) dnn_ns_run(&st_, c.rate, test_spectrum(f, c.bins).data(), zeros.data(), nullptr);
    take_log();
    std::vector<float> bad = test_spectrum(4, c.bins);
    // The real part of bin 20, a bin that both networks read.
    bad[2 * 20] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(dnn_ns_run(&st_, c.rate, bad.data(), zeros.data(), nullptr), 0);
    for (int b = 0; b < c.bins; ++b) ASSERT_EQ(st_.cnn_mask[b], 1.0f) << b;
    EXPECT_EQ(count(take_log(), "Error:lstm mask find nan, the params of lstm will be reset."), 1);

    DnnNsState fresh;
    dnn_ns_reset(&fresh, c.rate);
    const std::vector<float> next = test_spectrum(5, c.bins);
    EXPECT_EQ(dnn_ns_run(&st_, c.rate, next.data(), zeros.data(), nullptr), 1);
    EXPECT_EQ(dnn_ns_run(&fresh, c.rate, next.data(), zeros.data(), nullptr), 1);
    // Exact equality is fair here, since both states run the same code on the same input; any
    // remnant of the earlier frames would show as a difference.
    for (int b = 0; b < c.bins; ++b) ASSERT_EQ(st_.mask[b], fresh.mask[b]) << b;
  }
}

TEST_F(LstmNsTest, EightKilohertzStateLeavesTheMaskAloneAtSixteen) {
  dnn_ns_reset(&st_, 8000);
  EXPECT_EQ(st_.bins8, 81);
  EXPECT_EQ(st_.bins16, 1);
  const std::vector<float> spec = test_spectrum(0, kLstmBins16), zeros(2 * kLstmBins16, 0.0f);
  // The call still reports success, but the state was reset for 8000 and its 16 kHz side has one
  // bin, so the mask keeps the zeros from the reset.
  EXPECT_EQ(dnn_ns_run(&st_, 16000, spec.data(), zeros.data(), nullptr), 1);
  for (int b = 0; b < kLstmBins16; ++b) ASSERT_EQ(st_.cnn_mask[b], 0.0f) << b;
}

TEST_F(LstmNsTest, OutMayBeTheSpectrum) {
  dnn_ns_reset(&st_, 16000);
  std::vector<float> spec = test_spectrum(1, kLstmBins16);
  const std::vector<float> before = spec, zeros(2 * kLstmBins16, 0.0f);
  // Input and output are the same buffer, and the spectrum must come through unchanged.
  EXPECT_EQ(dnn_ns_run(&st_, 16000, spec.data(), zeros.data(), spec.data()), 1);
  EXPECT_EQ(spec, before);
}

TEST_F(LstmNsTest, SetParamStoresTheSettingsOfThePostStage) {
  struct Case {
    int type;
    float value;
    int16_t stored;
    const char* line;
  };
  // The stored values fit a scale of 32767 for types 0, 1 and 3 and of 16383 for types 4 and 7,
  // with the fraction dropped: 0.25 * 32767 = 8191.75 is stored as 8191, and 0.5 * 16383 = 8191.5
  // also as 8191.
  const Case cases[] = {
      {4, 0.5f, 8191, "NS_NOISE_SENSITIVITY_LB: 0.500000"},
      {0, 0.5f, 16383, "NS_NOISE_DECAY_BAND_0_600HZ_DB: 0.500000"},
      {3, 0.25f, 8191, "NS_NOISE_DECAY_BAND_GREATE_THAN_5000HZ_DB: 0.250000"},
      {7, 1.0f, 16383, "NS_POST_NOISE_SENSITIVITY_HB: 1.000000"},
      {1, 5.0f, 32767, "NS_NOISE_DECAY_BAND_600_2500HZ_DB: 5.000000"},  // saturates
  };
  dnn_ns_reset(&st_, 16000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    take_log();
    dnn_ns_set_param(&st_, 16000, c.type, c.value);
    EXPECT_EQ(st_.post_settings[c.type], c.stored);
    EXPECT_EQ(count(take_log(), c.line), 1);
  }
  int16_t before[8];
  std::memcpy(before, st_.post_settings, sizeof before);
  // Type 9 lies beyond the eight settings, so it must be logged and leave the array untouched
  // instead of writing past its end.
  dnn_ns_set_param(&st_, 16000, 9, 0.5f);
  EXPECT_EQ(count(take_log(), "Error, Qorvak_NS_set_dnn_param set unknow param!"), 1);
  EXPECT_EQ(std::memcmp(before, st_.post_settings, sizeof before), 0);
}

}  // namespace
}  // namespace qk::waketest
