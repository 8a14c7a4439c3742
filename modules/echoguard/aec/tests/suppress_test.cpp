// Residual-echo suppression: the LSA gain, the far-end-silent and
// near-only paths, the volume-dependent quantile, the output gate and the
// output limits.
#include <gtest/gtest.h>

#include <math.h>
#include <xmmintrin.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "aec_core_internal.h"

namespace {

using webrtc::AecCore;
using webrtc::kBins;
using webrtc::kBinsPad;
using webrtc::kBlockLen;

class Core {
 public:
  explicit Core(int rate) : core_(webrtc::aec_core_create()) {
    EXPECT_EQ(webrtc::aec_core_init(core_, rate), 0);
    webrtc::aec_core_set_config(core_, 2, 0, 0, 8.0f, 0.0f, 0.75f, 0.85f);
  }
  ~Core() { webrtc::aec_core_free(core_); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  AecCore* operator->() const { return core_; }
  AecCore* get() const { return core_; }

 private:
  AecCore* core_;
};

TEST(Lsa, GainFollowsTheEstimator) {
  constexpr double kE1At1 = 0.219383934395520;  // E1(1) = -Ei(-1)
  EXPECT_NEAR(webrtc::lsa_gain(1.0f, 2.0f), 0.5 * std::exp(0.5 * kE1At1), 1e-6);
  EXPECT_NEAR(webrtc::lsa_gain(0.5f, 3.0f), std::exp(0.5 * kE1At1) / 3.0, 1e-6);
  EXPECT_FLOAT_EQ(webrtc::lsa_gain(10.0f, 10.0f), 10.0f / 11.0f);  // v > 5: Wiener gain
  EXPECT_EQ(webrtc::lsa_gain(1.0f, 0.0f), 1.0f);                    // v = 0
}

// With near = error (nothing removed) stage 1 keeps part of the error and
// stage 2 finds a residual: both gains below one, G2 from the recursions.
TEST(Lsa, StageUpdatesSmoothedPowers) {
  webrtc::SuppressState s;
  webrtc::suppress_init(&s);
  float re[kBinsPad] = {}, im[kBinsPad] = {};
  for (int k = 0; k < kBins; ++k) re[k] = 100.0f;
  webrtc::lsa_gain_stage(&s, re, im, re, im);
  for (int k = 0; k < kBins; ++k) {
    ASSERT_FLOAT_EQ(s.Q_n[k], 1000.0f);
    ASSERT_FLOAT_EQ(s.Q_e[k], 1000.0f);
    // gamma1 = 1, xi1 = 0.93: G1 = LSA(0.93, 1); R = G1 x E.
    const float g1 = webrtc::lsa_gain(0.93f, 1000.0f / (1000.0f + 1e-10f));
    ASSERT_NEAR(s.Z1[k], g1 * g1, 1e-5);
    ASSERT_NEAR(s.Q_r[k], 0.1f * (g1 * 100.0f) * (g1 * 100.0f), 1e-2);
    ASSERT_GT(s.G2[k], 0.0f);
    ASSERT_LT(s.G2[k], 1.0f);
  }
}

std::vector<float> noise(size_t n, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// A silent far end keeps the far-coherence minimum at 1: never echo state,
// the gate never runs and the output keeps the near end.
// A silent near end followed by one the linear stage leaves untouched puts
// the stage-1 a-priori ratio on its floor of 1e-40, below the float range:
// the gains must not depend on the thread's flush-to-zero mode.
TEST(Lsa, FloorHoldsWithFlushToZero) {
  std::vector<float> G2[2];
  for (const bool ftz : {false, true}) {
    webrtc::SuppressState s;
    webrtc::suppress_init(&s);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 100.0f);
    float re[kBinsPad] = {}, im[kBinsPad] = {}, zero[kBinsPad] = {};
    const unsigned csr = _mm_getcsr();
    if (ftz) _mm_setcsr(csr | 0x8040);
    for (int n = 0; n < 5; ++n) {
      for (int k = 0; k < kBins; ++k) {
        re[k] = g(rng);
        im[k] = g(rng);
      }
      if (n == 0)
        webrtc::lsa_gain_stage(&s, re, im, zero, zero);
      else
        webrtc::lsa_gain_stage(&s, re, im, re, im);
    }
    _mm_setcsr(csr);
    G2[ftz].assign(s.G2, s.G2 + kBins);
  }
  EXPECT_EQ(G2[0], G2[1]);
}

TEST(Suppress, SilentFarEndNeverReachesEchoState) {
  Core core(48000);
  const std::vector<float> near = noise(kBlockLen * 101, 1, 3000.0f);
  const float far[2 * kBlockLen] = {};
  float out[3][kBlockLen];
  double in_energy = 0.0, out_energy = 0.0;
  for (int b = 1; b <= 100; ++b) {
    const float* near_ext = &near[(b - 1) * kBlockLen];
    const float* e = near_ext + kBlockLen;
    webrtc::suppress_block(core.get(), near_ext, far, e, out, 50);
    ASSERT_EQ(core->sup.far_avg_min, 1.0f);
    ASSERT_EQ(core->sup.echo_status, 0);
    if (b > 20) {
      for (int i = 0; i < kBlockLen; ++i) {
        in_energy += e[i] * e[i];
        out_energy += out[0][i] * out[0][i];
      }
    }
  }
  for (int h : core->sup.gate_history) EXPECT_EQ(h, 0);
  EXPECT_EQ(core->sup.hb_power, 0.0f);
  EXPECT_NEAR(10 * std::log10(out_energy / in_energy), 0.0, 1.5);
}

// Echo state fixture: coh_ne = 1, 1 - coh_fn rising with k, E = D = 0
// (G2 = 1), so the gain before the quantile is g_k = (k + 1) / 66.
struct EchoInputs {
  float coh_ne[kBinsPad] = {}, coh_fn[kBinsPad] = {}, zero[kBinsPad] = {};
  EchoInputs() {
    for (int k = 0; k < kBins; ++k) {
      coh_ne[k] = 1.0f;
      coh_fn[k] = 1.0f - (k + 1) / 66.0f;
    }
  }
  static float g(int k) { return (k + 1) / 66.0f; }
};

struct QuantileCase {
  const char* name;
  int volume;
  float idx_l, idx_h;
  int expected_index;  // -1: gain_ref = 1
};
class Quantile : public testing::TestWithParam<QuantileCase> {};

TEST_P(Quantile, VolumeSelectsTheIndex) {
  const QuantileCase& c = GetParam();
  Core core(16000);
  core->hnl_fb_idx_l = c.idx_l;
  core->hnl_fb_idx_h = c.idx_h;
  core->sup.far_avg_min = 0.5f;  // far end active
  EchoInputs in;
  float gain[kBinsPad];
  webrtc::nlp_gain(core.get(), in.coh_ne, in.coh_fn, in.zero, in.zero, in.zero, in.zero,
                   c.volume, gain);
  ASSERT_EQ(core->sup.echo_status, 1);
  const float ref = c.expected_index < 0 ? 1.0f : EchoInputs::g(c.expected_index);
  const float od = core->sup.overdrive;
  for (int k = 0; k < kBins; ++k)
    EXPECT_NEAR(gain[k], powf(std::min(EchoInputs::g(k), ref), od), 1e-6) << k;
  for (int h : core->sup.gate_history) EXPECT_EQ(h, 0);  // one band: no gate
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quantile,
    testing::Values(QuantileCase{"volume80_takes_L", 80, 0.5f, 1.0f, 32},
                    QuantileCase{"volume81_takes_H", 81, 0.5f, 1.0f, 64},
                    QuantileCase{"volume81_H_quarter", 81, 0.5f, 0.25f, 16},
                    QuantileCase{"L_one_takes_largest", 40, 1.0f, 0.0f, 64},
                    QuantileCase{"L_zero_means_no_limit", 40, 0.0f, 0.5f, -1}),
    [](const testing::TestParamInfo<QuantileCase>& info) { return std::string(info.param.name); });

// The quantile's selection gives what a full sort would at every index,
// for distinct values, many ties, all equal, sorted, reversed and a single
// value.
TEST(QuantileSelection, MatchesSortAtEveryIndex) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-1.0f, 2.0f);
  std::vector<std::vector<float>> inputs;
  std::vector<float> v(kBins);
  for (float& x : v) x = uni(rng);
  inputs.push_back(v);
  for (int i = 0; i < kBins; ++i) v[i] = static_cast<float>(rng() % 4) * 0.25f;  // ties
  inputs.push_back(v);
  inputs.push_back(std::vector<float>(kBins, 0.5f));
  for (int i = 0; i < kBins; ++i) v[i] = static_cast<float>(i);
  inputs.push_back(v);
  for (int i = 0; i < kBins; ++i) v[i] = static_cast<float>(kBins - i);
  inputs.push_back(v);
  inputs.push_back({3.0f});
  for (size_t c = 0; c < inputs.size(); ++c) {
    std::vector<float> sorted = inputs[c];
    std::sort(sorted.begin(), sorted.end());
    const int n = static_cast<int>(sorted.size());
    for (int k = 0; k < n; ++k) {
      std::vector<float> work = inputs[c];
      EXPECT_EQ(webrtc::kth_smallest(work.data(), n, k), sorted[k]) << "case " << c << " k " << k;
    }
  }
}

// The same echo-state block: at 16 kHz only band 0 is written and no gate
// runs; at 48 kHz the quiet block (no error energy, silent high band) is
// muted by the gate.
TEST(Suppress, GateOnlyWithHighBands) {
  EchoInputs in;
  float gain[kBinsPad];
  {
    Core core(16000);
    core->sup.far_avg_min = 0.5f;
    webrtc::nlp_gain(core.get(), in.coh_ne, in.coh_fn, in.zero, in.zero, in.zero, in.zero, 50,
                     gain);
    EXPECT_GT(gain[40], 0.0f);
    EXPECT_EQ(core->sup.gate_history[0], 0);

    float out[3][kBlockLen];
    for (auto& band : out) std::fill_n(band, kBlockLen, 7.0f);
    const float ext[2 * kBlockLen] = {};
    webrtc::suppress_block(core.get(), ext, ext, ext, out, 50);
    for (int b = 1; b < 3; ++b)
      for (float v : out[b]) EXPECT_EQ(v, 7.0f);
  }
  {
    Core core(48000);
    core->sup.far_avg_min = 0.5f;
    webrtc::nlp_gain(core.get(), in.coh_ne, in.coh_fn, in.zero, in.zero, in.zero, in.zero, 50,
                     gain);
    EXPECT_EQ(core->sup.gate_history[0], 1);
    for (float g : gain) EXPECT_EQ(g, 0.0f);
  }
}

struct GateCase {
  const char* name;
  int volume;
  int prior_muted;   // of the 19 blocks before this one
  float lo_energy;
  float gain_value;  // gain over bins 2..8
  float g2_value;    // LSA gain over bins 2..8
  float hb_power;    // after this block's update
  bool mute;
};
class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, MutesAsTuned) {
  const GateCase& c = GetParam();
  Core core(48000);
  webrtc::SuppressState& s = core->sup;
  float gain[kBinsPad] = {}, E_re[kBinsPad] = {}, E_im[kBinsPad] = {};
  for (int k = 0; k < kBins; ++k) {
    gain[k] = 0.5f;
    s.G2[k] = 1.0f;
  }
  for (int k = 2; k <= 8; ++k) {
    gain[k] = c.gain_value;
    s.G2[k] = c.g2_value;
    E_re[k] = kBlockLen * std::sqrt(c.lo_energy / 7.0f) / c.gain_value;
  }
  for (int k = 0; k < c.prior_muted; ++k) s.gate_history[k] = 1;  // shifted by one
  s.hb_power = c.hb_power / 0.92f;                                // silent band 1

  webrtc::suppress_gate(core.get(), E_re, E_im, c.volume, gain);
  EXPECT_NEAR(s.hb_power, c.hb_power, c.hb_power * 1e-5);
  EXPECT_EQ(s.gate_history[0], c.mute ? 1 : 0);
  EXPECT_EQ(gain[40], c.mute ? 0.0f : 0.5f);
  EXPECT_EQ(gain[5], c.mute ? 0.0f : c.gain_value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gate,
    testing::Values(GateCase{"vol80_16_prior_mutes", 80, 16, 500, 0.2f, 1.0f, 100, true},
                    GateCase{"vol80_15_prior_keeps", 80, 15, 500, 0.2f, 1.0f, 100, false},
                    GateCase{"vol80_high_band_200_keeps", 80, 16, 500, 0.2f, 1.0f, 250, false},
                    GateCase{"vol80_gain_mean_keeps", 80, 19, 500, 0.4f, 0.0f, 100, false},
                    GateCase{"vol80_lo_energy_1200_keeps", 80, 19, 1250, 0.2f, 1.0f, 100, false},
                    GateCase{"vol81_16_prior_mutes", 81, 16, 500, 0.9f, 0.1f, 3000, true},
                    GateCase{"vol81_lsa_mean_keeps", 81, 16, 500, 0.1f, 0.5f, 3000, false},
                    GateCase{"vol81_high_band_4000_keeps", 81, 16, 500, 0.9f, 0.1f, 4100, false},
                    GateCase{"quiet_block_mutes_alone", 80, 0, 150, 0.2f, 1.0f, 350, true},
                    GateCase{"quiet_needs_both", 80, 0, 250, 0.2f, 1.0f, 350, false}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// Loud input in every band: each output sample stays within 16 bits.
TEST(Suppress, OutputLimitedToSixteenBits) {
  Core core(48000);
  const std::vector<float> near = noise(kBlockLen * 41, 3, 1e6f);
  const float far[2 * kBlockLen] = {};
  float out[3][kBlockLen];
  int at_limit = 0;
  for (int b = 1; b <= 40; ++b) {
    for (int band = 1; band < 3; ++band)
      for (int i = 0; i < kBlockLen; ++i) core->prev_near[band][i] = (i % 2 ? 1e6f : -1e6f);
    const float* ext = &near[(b - 1) * kBlockLen];
    webrtc::suppress_block(core.get(), ext, far, ext + kBlockLen, out, 50);
    for (auto& band : out)
      for (float v : band) {
        ASSERT_GE(v, -32768.0f);
        ASSERT_LE(v, 32767.0f);
        at_limit += (v == -32768.0f || v == 32767.0f);
      }
  }
  EXPECT_GT(at_limit, 1000);
}

// Five blocks in a row with the error 13 dB above the near end ask the
// linear stage for a reset; a block below that breaks the run.
TEST(Suppress, ExtremeDivergenceNeedsFiveBlocks) {
  Core core(16000);
  const std::vector<float> near = noise(kBlockLen * 20, 4, 100.0f);
  const std::vector<float> err = noise(kBlockLen * 20, 5, 100.0f * 10.0f);
  float out[3][kBlockLen];
  const float far[2 * kBlockLen] = {};
  int b = 1;
  auto step = [&](const std::vector<float>& e) {
    webrtc::suppress_block(core.get(), &near[(b - 1) * kBlockLen], far, &e[b * kBlockLen], out, 50);
    ++b;
  };
  // Smoothed powers need a few blocks to pass 19.95x.
  while (core->mdf->run_counter == 0 && b < 10) step(err);
  const int first = b;
  while (core->filter_reset_request == 0 && b < 19) step(err);
  EXPECT_EQ(b - first, 4);  // counter 1 .. 5
  EXPECT_EQ(core->mdf->run_counter, 5);
}

}  // namespace
