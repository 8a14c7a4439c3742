// The combined noise suppressor: its three modes, the mask floor, the
// one-call delay of its framing and the pass-through without a transform.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "blocks.h"
#include "dnn_tables.h"

namespace {

using namespace qk::vc2;

struct Free {
  void operator()(CnsState* s) const { arrayProcessCNS_free(s); }
};
using Cns = std::unique_ptr<CnsState, Free>;

std::vector<float> noise(size_t n, float level, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> x(n);
  for (float& v : x) v = d(rng);
  return x;
}

// A mask pinned at sigmoid(shift): 1 for a large positive shift, 0 (below
// every floor) for a large negative one.
struct PinnedMask {
  explicit PinnedMask(float shift) : shift(shift), tables(31, &this->shift) {}
  float shift;
  qk::vc2test::SeededTables tables;
};

TEST(CnsTest, UnitGainsDelayByOneCallAndTheFloorScalesTheSignal) {
  const PinnedMask one(40.0f), zero(-40.0f);
  struct Case {
    const char* name;
    const PinnedMask* mask;
    float floor;  // written after reset, as config does for instance 3
    float expect_floored;
  };
  const Case cases[] = {
      {"mask of ones", &one, 0.3f, 1.0f},
      {"mask of zeros, floor of instances 1 and 2", &zero, 0.3f, 0.3f},
      {"mask of zeros, mask_min 0.5", &zero, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cns st(arrayProcessCNS_create());
    ASSERT_TRUE(st && st->fft && st->omlsa);
    EXPECT_EQ(st->mask_floor, 0.3f);
    st->mask_floor = c.floor;
    st->dnn.tables = &c.mask->tables.t;
    std::mt19937 rng(2);
    std::vector<float> prev(kFrame, 0.0f);
    CnsOutput o;
    for (int call = 0; call < 6; ++call) {
      const auto in = noise(kFrame, 2000.0f, rng);
      const auto side = noise(2 * kFrame, 2000.0f, rng);
      // Power 0 makes the post-filter gain exactly 1.
      ASSERT_EQ(cns_process(st.get(), side.data(), in.data(), 0.0f, &o, 1), 0);
      double e_prev = 0.0, e_floored = 0.0;
      for (int n = 0; n < kFrame; ++n) {
        ASSERT_NEAR(o.gain_signal[n], prev[n], 0.05f) << call << " " << n;
        e_prev += double(prev[n]) * prev[n];
        e_floored += double(o.floored_signal[n]) * o.floored_signal[n];
      }
      // Bin 160 keeps its full value, so the floored signal is the scaled
      // input only up to that one bin.
      if (call > 0) {
        EXPECT_NEAR(std::sqrt(e_floored / e_prev), c.expect_floored, 0.05);
      }
      for (int k = 0; k < kFrame; ++k) {
        ASSERT_NEAR(o.mask[k], c.mask == &one ? 1.0f : 0.0f, 1e-6f);
        ASSERT_FLOAT_EQ(o.floored_spec[2 * k], c.expect_floored * st->X[2 * k]);
      }
      EXPECT_EQ(o.mask[kFrame], 0.0f);
      EXPECT_EQ(o.floored_spec[2 * kFrame], st->X[2 * kFrame]);
      prev = in;
    }
    // A reset brings the floor back to 0.3.
    arrayProcessCNS_reset(st.get());
    EXPECT_EQ(st->mask_floor, 0.3f);
  }
}

TEST(CnsTest, OmlsaModeWritesOnlyTheGainSpectrumAndTheGains) {
  Cns st(arrayProcessCNS_create());
  std::mt19937 rng(4);
  CnsOutput o;
  for (int call = 0; call < 30; ++call) {
    std::fill(std::begin(o.gain_signal), std::end(o.gain_signal), 7.0f);
    std::fill(std::begin(o.floored_signal), std::end(o.floored_signal), 7.0f);
    std::fill(std::begin(o.floored_spec), std::end(o.floored_spec), 7.0f);
    std::fill(std::begin(o.mask), std::end(o.mask), 7.0f);
    const auto in = noise(kFrame, 1000.0f, rng), side = noise(2 * kFrame, 1000.0f, rng);
    cns_process(st.get(), side.data(), in.data(), 1.0f, &o, 2);
    for (int n = 0; n < kFrame; ++n) ASSERT_TRUE(o.gain_signal[n] == 7.0f && o.floored_signal[n] == 7.0f);
    for (float v : o.floored_spec) ASSERT_EQ(v, 7.0f);
    for (int k = 0; k < kBins; ++k) {
      ASSERT_TRUE(o.mask[k] >= 0.0f && o.mask[k] <= 1.0f);
      ASSERT_FLOAT_EQ(o.gain_spec[2 * k], st->X[2 * k] * std::max(o.mask[k], 0.3f));
    }
  }
  // Without its estimator the mode writes nothing at all.
  qk::omlsa::destroy(st->omlsa);
  st->omlsa = nullptr;
  std::fill(std::begin(o.gain_spec), std::end(o.gain_spec), 7.0f);
  const auto in = noise(kFrame, 1000.0f, rng), side = noise(2 * kFrame, 1000.0f, rng);
  cns_process(st.get(), side.data(), in.data(), 1.0f, &o, 2);
  for (float v : o.gain_spec) ASSERT_EQ(v, 7.0f);
}

TEST(CnsTest, PhaseCoherenceKeepsTheChannelThatMatchesTheSideInput) {
  Cns st(arrayProcessCNS_create());
  std::mt19937 rng(6);
  CnsOutput o;
  for (int call = 0; call < 40; ++call) {
    const auto in = noise(kFrame, 1000.0f, rng);
    std::vector<float> side(in);
    side.insert(side.end(), in.begin(), in.end());
    cns_process(st.get(), side.data(), in.data(), 1.0f, &o, 3);
  }
  // Bin 0 has a zero phase limit: the gate is shut and the bin removed.
  EXPECT_EQ(o.floored_spec[0], 0.0f);
  EXPECT_EQ(st->coh[0], 0.0f);
  for (int k = 1; k < kBins; ++k) {
    ASSERT_GT(st->coh[k], 0.999f) << k;
    ASSERT_NEAR(o.floored_spec[2 * k], st->X[2 * k], 0.01f * std::fabs(st->X[2 * k]) + 1e-3f) << k;
  }
}

TEST(CnsTest, WithoutATransformTheInputPassesThrough) {
  Cns st(arrayProcessCNS_create());
  Qorvak_spxfft_destroy(st->fft);
  st->fft = nullptr;  // as after a failed set-up
  std::mt19937 rng(8);
  CnsOutput o{};
  for (int mode : {1, 2, 3}) {
    const auto in = noise(kFrame, 1000.0f, rng), side = noise(2 * kFrame, 1000.0f, rng);
    cns_process(st.get(), side.data(), in.data(), 1.0f, &o, mode);
    for (int n = 0; n < kFrame; ++n) {
      ASSERT_EQ(o.gain_signal[n], in[n]);
      ASSERT_EQ(o.floored_signal[n], in[n]);
    }
    for (float m : o.mask) ASSERT_EQ(m, 1.0f);
  }
  arrayProcessCNS_reset(st.get());  // keeps working without one
}

}  // namespace
