/*
 * Checks the noise-suppression front end against a plain float version of the same network.
 * TestModel draws random weights and hands them over by pointer, and RefNet computes the expected
 * mask from those weights on the same random spectra. A state must be reset for a rate before its
 * frames run, and frames must keep their order, since smoothers and LSTM memory carry over.
 * Further tests cover NaN recovery, unsupported rates, parameters, the default model and two
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/front_ns.h"

namespace {

using qk::hostnr::DnnNsState;
using qk::hostnr::FrontNsModel;
using qk::hostnr::kFrontBins;
using qk::hostnr::kFrontGates;
using qk::hostnr::kFrontHidden;
using qk::hostnr::kFrontLayers;

// A random model of the right shapes, owned by the test.
struct TestModel {
  // The vectors own the weights and model only points into them, so a copied TestModel would still
  // point at the source's storage. Keep the object in place while it is in use.
  std::vector<float> mix, alpha, delta, root, wx[4], wh[4], b[4], out_w, out_b;
  FrontNsModel model{};

  explicit TestModel(unsigned seed) {
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<float>& v, size_t n, float lo, float hi) {
      std::uniform_real_distribution<float> d(lo, hi);
      v.resize(n);
      for (float& x : v) x = d(rng);
    };
    // These ranges keep the PCEN powers on positive bases: delta is at least 1 and the feature is
    // a magnitude.
    fill(mix, kFrontBins, 0.2f, 0.8f);
    fill(alpha, kFrontBins, 0.5f, 0.98f);
    fill(delta, kFrontBins, 1.0f, 3.0f);
    fill(root, kFrontBins, 0.3f, 0.7f);
    for (int l = 0; l < kFrontLayers; ++l) {
      fill(wx[l], size_t(kFrontGates) * (l == 0 ? kFrontBins : kFrontHidden), -0.3f, 0.3f);
      fill(wh[l], size_t(kFrontGates) * kFrontHidden, -0.3f, 0.3f);
      fill(b[l], kFrontGates, -0.2f, 0.2f);
    }
    fill(out_w, size_t(kFrontBins) * kFrontHidden, -0.5f, 0.5f);
    fill(out_b, kFrontBins, -0.2f, 0.2f);
    // Taken only after all fills, because resize can move the storage and leave earlier pointers
    // dangling.
    model.pcen_mix = mix.data();
    model.pcen_alpha = alpha.data();
    model.pcen_delta = delta.data();
    model.pcen_root = root.data();
    for (int l = 0; l < kFrontLayers; ++l) {
      model.lstm_wx[l] = wx[l].data();
      model.lstm_wh[l] = wh[l].data();
      model.lstm_b[l] = b[l].data();
    }
    model.out_w = out_w.data();
    model.out_b = out_b.data();
  }
};

// Plain-loop float reference of the features, PCEN, the four layers and
// the output layer.
struct RefNet {
  const TestModel& m;
  int scale;
  // slow must stay declared first: fast and mask are copied from it and so start as zeros of the
  // same length.
  std::vector<float> slow = std::vector<float>(kFrontBins), fast = slow, mask = slow;
  float h[4][64] = {}, c[4][64] = {};

  // Integer division gives 1 at 16 kHz and 3 at 48 kHz.
  RefNet(const TestModel& model, int rate) : m(model), scale(rate / 16000) {}

  static float sig(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

  void run(const std::vector<float>& x, const std::vector<float>& noise) {
    float pcen[kFrontBins];
    for (int k = 0; k < kFrontBins; ++k) {
      // Noise is added before the magnitude is taken, so phase matters. Bin k is stored as real,
      // imaginary at 2k and 2k + 1.
      const float f = std::hypot(x[2 * k] + noise[2 * k], x[2 * k + 1] + noise[2 * k + 1]) / scale;
      // Both smoothers start at zero without warm-up: a first frame with f = 10 gives slow = 0.15
      // and fast = 0.8.
      slow[k] = 0.985f * slow[k] + 0.015f * f;
      fast[k] = 0.92f * fast[k] + 0.08f * f;
      const float mm = m.mix[k] * slow[k] + (1 - m.mix[k]) * fast[k];
      const float d = std::pow(mm + 1e-6f, m.alpha[k]);
      // Subtracting delta^root maps a silent bin to zero: f = 0 leaves pow(delta, root) minus
      // itself.
      pcen[k] = std::pow(f / (d + 1e-12f) + m.delta[k], m.root[k]) - std::pow(m.delta[k], m.root[k]);
    }
    const float* in = pcen;
    int n = kFrontBins;
    for (int l = 0; l < kFrontLayers; ++l) {
      // Four blocks of 64: input gate, candidate, forget gate, output gate. All sums are finished
      // before h changes, since each row reads this layer's whole previous h.
      float z[256];
      for (int r = 0; r < 256; ++r) {
        float acc = m.b[l][r];
        for (int j = 0; j < n; ++j) acc += m.wx[l][size_t(r) * n + j] * in[j];
        for (int j = 0; j < 64; ++j) acc += m.wh[l][size_t(r) * 64 + j] * h[l][j];
        z[r] = acc;
      }
      for (int j = 0; j < 64; ++j) {
        // The forget gate has a fixed extra bias of 1, so a zero sum keeps sig(1), about 0.73, of
        // the old cell instead of half.
        const float i = sig(z[j]), g = std::tanh(z[64 + j]), f = sig(z[128 + j] + 1), o = sig(z[192 + j]);
        c[l][j] = f * c[l][j] + i * g;
        h[l][j] = o * std::tanh(c[l][j]);
      }
      in = h[l];
      n = 64;
    }
    for (int k = 0; k < kFrontBins; ++k) {
      float acc = m.out_b[k];
      for (int j = 0; j < 64; ++j) acc += m.out_w[size_t(k) * 64 + j] * h[3][j];
      mask[k] = sig(acc);
    }
  }
};

// level is the standard deviation of each real and imaginary part, not of the magnitude. Calls
// advance rng, so their order fixes the data.
std::vector<float> random_spectrum(std::mt19937& rng, int bins, float level) {
  std::normal_distribution<float> g(0.0f, level);
  std::vector<float> v(2 * size_t(bins));
  for (float& x : v) x = g(rng);
  return v;
}

std::unique_ptr<DnnNsState> make_state() {
  auto s = std::make_unique<DnnNsState>();
  std::memset(s.get(), 0, sizeof(DnnNsState));
  return s;
}

// Captures from construction until text(), which ends the capture and may be called once. gtest
// allows only one stdout capture at a time.
struct Stdout {
  Stdout() { testing::internal::CaptureStdout(); }
  std::string text() { return testing::internal::GetCapturedStdout(); }
};

TEST(FrontNs, MaskMatchesTheReferenceOverFrames) {
  TestModel model(7);
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    auto s = make_state();
    qk::hostnr::dnn_ns_reset(s.get(), rate, &model.model);
    RefNet ref(model, rate);
    std::mt19937 rng(99);
    const int bins = rate / 100 + 1;
    std::vector<float> copy(2 * bins);
    for (int frame = 0; frame < 12; ++frame) {
      const auto x = random_spectrum(rng, bins, frame % 4 == 0 ? 50.0f : 5.0f);
      const auto noise = random_spectrum(rng, bins, 0.1f);
      ASSERT_EQ(qk::hostnr::dnn_ns_run(s.get(), rate, x.data(), noise.data(), copy.data()), 1);
      ref.run(x, noise);
      for (int k = 0; k < kFrontBins; ++k)
        ASSERT_NEAR(s->mask[k], ref.mask[k], 2e-5) << "frame " << frame << " bin " << k;
      // The post filter passes the mask on below 8 kHz.
      for (int k = 0; k < 160; ++k) ASSERT_EQ(s->gains_out[k], s->mask[k]) << k;
    }
  }
}

// After one frame from zero, each smoother equals its input weight times the feature. Bin 9 shows
// that noise is summed as a complex value; a sum of magnitudes would not cancel.
TEST(FrontNs, FirstFrameSmoothersAndCancellingNoise) {
  TestModel model(3);
  auto s = make_state();
  qk::hostnr::dnn_ns_reset(s.get(), 32000, &model.model);
  std::mt19937 rng(5);
  auto x = random_spectrum(rng, 321, 10.0f);
  auto noise = random_spectrum(rng, 321, 1.0f);
  // Bin 9: equal magnitude, opposite phase.
  noise[18] = -x[18];
  noise[19] = -x[19];
  std::vector<float> copy(2 * 321);
  qk::hostnr::dnn_ns_run(s.get(), 32000, x.data(), noise.data(), copy.data());
  for (int k = 0; k < kFrontBins; ++k) {
    const float f = std::hypot(x[2 * k] + noise[2 * k], x[2 * k + 1] + noise[2 * k + 1]) / 2.0f;
    EXPECT_FLOAT_EQ(s->features[k], f) << k;
    EXPECT_FLOAT_EQ(s->ema_slow[k], 0.015f * f) << k;
    EXPECT_FLOAT_EQ(s->ema_fast[k], 0.08f * f) << k;
  }
  EXPECT_EQ(s->features[9], 0.0f);
  EXPECT_EQ(s->ema_slow[9], 0.0f);
}

TEST(FrontNs, FullBandAt48kHz) {
  TestModel model(11);
  auto s = make_state();
  qk::hostnr::dnn_ns_reset(s.get(), 48000, &model.model);
  ASSERT_EQ(s->n_bins, 161);
  // gains_out points into the filter's own array. The pointer is null until the reset, so the
  // sentinel can be planted only after it.
  ASSERT_EQ(s->gains_out, s->band_filter.gains);
  std::mt19937 rng(8);
  const float kSentinel = 123.0f;
  std::vector<float> copy(2 * 482, kSentinel);
  s->gains_out[480] = kSentinel;
  for (int frame = 0; frame < 3; ++frame) {
    const auto x = random_spectrum(rng, 481, 20.0f);
    const auto noise = random_spectrum(rng, 481, 0.5f);
    ASSERT_EQ(qk::hostnr::dnn_ns_run(s.get(), 48000, x.data(), noise.data(), copy.data()), 1);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), copy.begin()));
  }
  // 481 bins copied, no more.
  EXPECT_EQ(copy[962], kSentinel);
  EXPECT_EQ(copy[963], kSentinel);
  for (int k = 160; k < 480; ++k) {
    ASSERT_TRUE(std::isfinite(s->gains_out[k])) << k;
    ASSERT_GE(s->gains_out[k], 0.0f) << k;
  }
  EXPECT_NE(s->gains_out[479], 1.0f);  // written by the high-band ramp
  // The run copies the spectrum of bin 480 but sets no gain for it: gains end at 479.
  EXPECT_EQ(s->gains_out[480], kSentinel);
}

TEST(FrontNs, NanInputResetsTheNetwork) {
  TestModel model(13);
  auto s = make_state();
  qk::hostnr::dnn_ns_reset(s.get(), 48000, &model.model);
  std::mt19937 rng(21);
  std::vector<float> copy(2 * 481);
  for (int frame = 0; frame < 5; ++frame) {
    const auto x = random_spectrum(rng, 481, 10.0f), noise = random_spectrum(rng, 481, 0.1f);
    qk::hostnr::dnn_ns_run(s.get(), 48000, x.data(), noise.data(), copy.data());
  }
  auto bad = random_spectrum(rng, 481, 10.0f);
  bad[2 * 40] = NAN;
  const auto noise = random_spectrum(rng, 481, 0.1f);
  Stdout out;
  EXPECT_EQ(qk::hostnr::dnn_ns_run(s.get(), 48000, bad.data(), noise.data(), copy.data()), 0);
  EXPECT_NE(out.text().find(
                "QORVAK_NS_FRONT: Error:lstm mask find nan, the params of lstm will be reset.\n"),
            std::string::npos);
  for (int k = 0; k < kFrontBins; ++k) ASSERT_EQ(s->mask[k], 1.0f) << k;
  for (int l = 0; l < kFrontLayers; ++l)
    for (int j = 0; j < kFrontHidden; ++j) {
      ASSERT_EQ(s->h[l][j], 0.0f);
      ASSERT_EQ(s->c[l][j], 0.0f);
    }
  EXPECT_EQ(s->rate, 48000u);
  for (int k = 0; k < 480; ++k) ASSERT_EQ(s->gains_out[k], 1.0f) << k;

  // The next clean frame runs from a fresh start, its gains free of NaN.
  auto fresh = make_state();
  qk::hostnr::dnn_ns_reset(fresh.get(), 48000, &model.model);
  const auto x = random_spectrum(rng, 481, 10.0f);
  EXPECT_EQ(qk::hostnr::dnn_ns_run(s.get(), 48000, x.data(), noise.data(), copy.data()), 1);
  qk::hostnr::dnn_ns_run(fresh.get(), 48000, x.data(), noise.data(), copy.data());
  // Exact equality holds because both states do the same arithmetic on the same input; a smoother
  // or cell surviving the NaN would shift the mask.
  for (int k = 0; k < kFrontBins; ++k) ASSERT_EQ(s->mask[k], fresh->mask[k]) << k;
  for (int k = 0; k < 480; ++k) {
    ASSERT_TRUE(std::isfinite(s->gains_out[k])) << k;
    ASSERT_EQ(s->gains_out[k], fresh->gains_out[k]) << k;
  }
}

TEST(FrontNs, UnsupportedRatesDoNothing) {
  TestModel model(17);
  std::vector<float> x(2 * 482, 1.0f), noise(2 * 482, 0.0f);
  {
    auto s = make_state();
    // The non-zero fill makes even a write of zeros visible. At 8 kHz the reset itself must change
    // nothing, so the snapshot precedes it.
    std::memset(s.get(), 0xAB, sizeof(DnnNsState));
    const auto before = *s;
    Stdout out;
    qk::hostnr::dnn_ns_reset(s.get(), 8000, &model.model);
    EXPECT_EQ(out.text(), "QORVAK_NS_FRONT: unsupport 8k samplerate\nQORVAK_NS_FRONT: dnn type 1\n");
    std::vector<float> copy(2 * 81, -1.0f);
    // The result is 1 although nothing is processed, so 1 does not prove that copy was filled.
    EXPECT_EQ(qk::hostnr::dnn_ns_run(s.get(), 8000, x.data(), noise.data(), copy.data()), 1);
    qk::hostnr::dnn_ns_set_param(s.get(), 8000, 3, 0.5f);
    EXPECT_EQ(std::memcmp(s.get(), &before, sizeof before), 0);
    for (float v : copy) ASSERT_EQ(v, -1.0f);
  }
  for (int rate : {44100, 22050, 11025}) {
    SCOPED_TRACE(rate);
    auto s = make_state();
    Stdout out;
    qk::hostnr::dnn_ns_reset(s.get(), rate, &model.model);
    EXPECT_EQ(out.text(), "QORVAK_NS_FRONT: unsupport samplerate : " + std::to_string(rate) +
                              "\nQORVAK_NS_FRONT: dnn type 1\n");
    std::vector<float> copy(2 * 482, -1.0f);
    // Unlike at 8 kHz, the snapshot follows the reset, which does write here: the gains read 1
    // afterwards.
    const auto before = *s;
    EXPECT_EQ(qk::hostnr::dnn_ns_run(s.get(), rate, x.data(), noise.data(), copy.data()), 1);
    EXPECT_EQ(std::memcmp(s.get(), &before, sizeof before), 0);
    for (float v : copy) ASSERT_EQ(v, -1.0f);
    // Whoever reads the gains gets unity.
    for (int k = 0; k < 481; ++k) ASSERT_EQ(s->gains_out[k], 1.0f) << k;
  }
}

TEST(FrontNs, SetParamReachesTheBandFilter) {
  auto s = make_state();
  qk::hostnr::dnn_ns_reset(s.get(), 16000);
  // 0.02 * 32768 = 655.36 is stored as 655, so the floor reads back as 655 / 32768, about 0.01999.
  qk::hostnr::dnn_ns_set_param(s.get(), 16000, 3, 0.02f);
  EXPECT_EQ(s->band_filter.decay_band[3], 655);
  EXPECT_NEAR(s->band_filter.floor, 655.0f / 32768.0f, 1e-6f);
  qk::hostnr::dnn_ns_set_param(s.get(), 16000, 7, 0.5f);
  EXPECT_EQ(s->band_filter.post_noise_sensitivity_hb, 8191);
  // At 8000 the call is a no-op; with the scaling above, 0.5 would have stored 16384.
  qk::hostnr::dnn_ns_set_param(s.get(), 8000, 3, 0.5f);
  EXPECT_EQ(s->band_filter.decay_band[3], 655);
}

// Omitting the model argument selects the default one. A NaN would fail both bounds, and the
// strict limits also reject a sigmoid rounded to exactly 0 or 1.
TEST(FrontNs, BuiltInModelGivesAFiniteMask) {
  auto s = make_state();
  qk::hostnr::dnn_ns_reset(s.get(), 16000);
  std::mt19937 rng(2);
  std::vector<float> copy(2 * 161);
  for (int frame = 0; frame < 20; ++frame) {
    const auto x = random_spectrum(rng, 161, 30.0f), noise = random_spectrum(rng, 161, 0.1f);
    ASSERT_EQ(qk::hostnr::dnn_ns_run(s.get(), 16000, x.data(), noise.data(), copy.data()), 1);
  }
  for (int k = 0; k < kFrontBins; ++k) {
    ASSERT_GT(s->mask[k], 0.0f);
    ASSERT_LT(s->mask[k], 1.0f);
  }
}

// Two pipelines on two threads must not disturb each other.
TEST(FrontNs, StatesOnTwoThreadsAreIndependent) {
  TestModel model(23);
  constexpr int kFrames = 60;
  // Contains no gtest checks, as it also runs on worker threads. The model is shared; state,
  // generator and buffers are local.
  auto run = [&](unsigned seed, std::vector<float>* masks) {
    auto s = make_state();
    qk::hostnr::dnn_ns_reset(s.get(), 16000, &model.model);
    std::mt19937 rng(seed);
    std::vector<float> copy(2 * 161);
    for (int frame = 0; frame < kFrames; ++frame) {
      const auto x = random_spectrum(rng, 161, 10.0f), noise = random_spectrum(rng, 161, 0.1f);
      qk::hostnr::dnn_ns_run(s.get(), 16000, x.data(), noise.data(), copy.data());
      masks->insert(masks->end(), s->mask, s->mask + kFrontBins);
    }
  };
  std::vector<float> alone_a, alone_b, together_a, together_b;
  run(1, &alone_a);
  run(2, &alone_b);
  // Same seeds as the runs alone, so interference shows as a difference. The masks may be read
  // only after both joins.
  std::thread a(run, 1, &together_a), b(run, 2, &together_b);
  a.join();
  b.join();
  EXPECT_EQ(alone_a, together_a);
  EXPECT_EQ(alone_b, together_b);
}

}  // namespace
