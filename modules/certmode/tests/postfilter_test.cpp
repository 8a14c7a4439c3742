// The certification post filter on generated frames: resynthesis and the
// two output sections against a reference computed here, the three
// detectors, the log-spectral-amplitude gains against GSL's E1, the
// silence gate and non-finite input.
#include <gsl/gsl_sf_expint.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "certmode_signals.h"

namespace {

using namespace certtest;
using qk::certmode::kLowBins;

// What the resynthesis gives before the output sections: each windowed
// frame (previous input frame, then the current one) without its Nyquist
// bin, windowed again and overlapped; a gated frame adds nothing.
class Resynthesis {
 public:
  // Largest magnitude of the inputs the last frame's output depends on.
  double scale = 0;
  std::vector<double> feed(const std::vector<float>& x, bool gated) {
    double peak = 0;
    for (float v : x) peak = std::max(peak, double(std::fabs(v)));
    scale = std::max({peak, peak_prev_, peak_prev2_});
    peak_prev2_ = peak_prev_;
    peak_prev_ = peak;

    std::vector<double> t(kFft, 0.0);
    if (!gated) {
      double nyquist = 0;
      for (int i = 0; i < kFft; ++i) {
        t[size_t(i)] = (i < kHop ? prev_[size_t(i)] : x[size_t(i - kHop)]) * window(i);
        nyquist += i % 2 ? -t[size_t(i)] : t[size_t(i)];
      }
      for (int i = 0; i < kFft; ++i) t[size_t(i)] -= (i % 2 ? -nyquist : nyquist) / kFft;
    }
    std::vector<double> out(kHop);
    for (int i = 0; i < kHop; ++i) {
      out[size_t(i)] = ola_[size_t(i)] + t[size_t(i)] * window(i);
      ola_[size_t(i)] = t[size_t(kHop + i)] * window(kHop + i);
    }
    prev_ = x;
    return out;
  }

 private:
  double peak_prev_ = 0, peak_prev2_ = 0;
  std::vector<float> prev_ = zeros();
  std::vector<double> ola_ = std::vector<double>(kHop, 0.0);
};

// Runs the filter and the reference side by side; gated frames are given.
// The transforms round to some parts in a million of the frames' scale.
struct ResynthesisCheck {
  Resynthesis resynthesis;
  SectionsReference sections;
  void expect_frame(const std::vector<float>& nlp, bool gated, const std::vector<float>& out, int frame) {
    const std::vector<double> pre = resynthesis.feed(nlp, gated);
    for (int i = 0; i < kHop; ++i) {
      const double want = sections.step(pre[size_t(i)]);
      ASSERT_NEAR(out[size_t(i)], want, 1e-8 + 5e-6 * resynthesis.scale) << "frame " << frame << " sample " << i;
    }
  }
};

// Mask and output of one call.
struct Frame {
  std::vector<float> mask = std::vector<float>(kHop, -1.0f);
  std::vector<float> out = std::vector<float>(kHop, -1.0f);
};

Frame run(TestModeState* s, const std::vector<float>& line, const std::vector<float>& nlp,
          const std::vector<float>& ref, unsigned char mode = 1) {
  Frame f;
  EXPECT_EQ(apply_mask(s, line.data(), nlp.data(), ref.data(), f.mask.data(), mode, f.out.data()), 1);
  return f;
}

// The silence gate smooths gate_psd whenever it runs; with input in every
// bin a run always changes it.
bool gate_ran(const TestModeState& before, const TestModeState& after) {
  return !std::equal(before.gate_psd, before.gate_psd + qk::certmode::kBins, after.gate_psd);
}

bool all_one(const std::vector<float>& mask) {
  return std::all_of(mask.begin(), mask.end(), [](float m) { return m == 1.0f; });
}

TEST(PostFilter, TestModeZeroIsTheSuppressedOutputOneFrameLateThroughTheSections) {
  Filter f = make_filter();
  ASSERT_TRUE(f);
  std::mt19937 rng(3);
  ResynthesisCheck check;
  for (int j = 0; j < 60; ++j) {
    const auto nlp = add(add(tone(440, 0.3, j), tone(3000, 0.1, j)), tone(7000, 0.05, j));
    // Test signals on the other inputs change nothing with the mode off.
    const auto line = add(tone(250, 0.5, j), tone(2350, 0.1, j));
    const auto ref = j % 100 == 10 ? noise(0.5, rng) : zeros();
    const Frame fr = run(f.get(), line, nlp, ref, 0);
    EXPECT_TRUE(all_one(fr.mask));
    check.expect_frame(nlp, false, fr.out, j);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(f->low_tone_countdown, 0);
  EXPECT_EQ(f->mid_tone_count, 0);
}

TEST(PostFilter, MidToneHoldsSixtyFramesWithoutGating) {
  Filter f = make_filter();
  std::mt19937 rng(5);
  std::vector<bool> ran;
  std::vector<double> level;
  for (int j = 0; j < 75; ++j) {
    const TestModeState before = *f;
    const auto nlp = noise(1e-4, rng);  // quiet: gated whenever the gate runs
    const Frame fr = run(f.get(), tone(2350, 0.1, j), nlp, zeros());
    EXPECT_TRUE(all_one(fr.mask)) << j;
    ran.push_back(gate_ran(before, *f));
    double e = 0;
    for (float v : fr.out) e += double(v) * v;
    level.push_back(std::sqrt(e / kHop));
  }
  // The fifth matching frame starts the hold (the first frame, half empty,
  // may not match).
  const auto first = std::find(ran.begin(), ran.end(), false);
  ASSERT_NE(first, ran.end());
  const int d = int(first - ran.begin());
  EXPECT_TRUE(d == 4 || d == 5) << d;
  for (int j = 0; j < d; ++j) EXPECT_TRUE(ran[size_t(j)]) << j;
  for (int j = d; j <= d + 60; ++j) EXPECT_FALSE(ran[size_t(j)]) << j;
  EXPECT_TRUE(ran[size_t(d + 61)]);
  // Held frames carry the quiet input (delayed a frame); gated ones are
  // silent once both halves of the window are.
  for (int j = d + 2; j <= d + 60; ++j) EXPECT_GT(level[size_t(j)], 0.5e-4) << j;
  EXPECT_LT(level[size_t(d - 1)], 1e-6);
}

// The expected gain, with GSL's E1, on the filter's smoothed values.
class LsaReference {
 public:
  LsaReference() { noise_.assign(kLowBins, 1e-6); }
  std::vector<double> step(const std::vector<double>& P, bool fast) {
    std::vector<double> G(kLowBins);
    const double up = fast ? 1.0592537 : 1.0057731, down = fast ? 0.94406086 : 0.9942601;
    for (int k = 0; k < kLowBins; ++k) {
      psd_[k] = 0.85 * P[size_t(k)] + 0.15 * psd_[k];
      noise_[size_t(k)] *= noise_[size_t(k)] < psd_[k] ? up : down;
      const double gamma = psd_[k] / (noise_[size_t(k)] + 1e-10);
      const double xi = std::max(1e-40, 0.85 * prior_[k] + 0.15 * std::max(gamma - 1.0, 0.0));
      const double nu = xi * gamma / (xi + 1 + 1e-10);
      double g = 1.0;
      if (nu > 5) g = xi / (xi + 1 + 1e-10);
      else if (nu > 0) g = std::exp(0.5 * gsl_sf_expint_E1(nu)) * xi / (xi + 1 + 1e-10);
      g = std::clamp(g, 0.0, 1.0);
      G[size_t(k)] = g;
      prior_[k] = g * g * gamma;
    }
    return G;
  }

 private:
  double psd_[kLowBins] = {}, prior_[kLowBins] = {};
  std::vector<double> noise_;
};

// Frames of a 250 Hz tone far above a faint noise floor until the
// countdown starts; returns the frame that started it (-1: none).
int start_countdown(TestModeState* s, std::mt19937& rng, std::vector<float>& prev_line, int limit = 60) {
  for (int j = 0; j < limit; ++j) {
    const auto line = add(tone(250, 0.5, j), noise(1e-2, rng));
    run(s, line, noise(0.01, rng), zeros());
    prev_line = line;
    if (s->low_tone_countdown == qk::certmode::kLowToneCountdown) return j;
  }
  return -1;
}

TEST(PostFilter, LowToneStartsTheCountdownThenTheGainsApply) {
  Filter f = make_filter();
  std::mt19937 rng(7);
  std::vector<float> prev;
  const int c = start_countdown(f.get(), rng, prev);
  // More than 40 marks: the 41st marked frame (the half-empty first frame
  // may not mark).
  ASSERT_TRUE(c == 40 || c == 41) << c;
  EXPECT_EQ(std::count(f->low_tone_slots, f->low_tone_slots + qk::certmode::kLowToneSlots, 1), 0);

  // The noise estimate climbs from 1e-6 at 0.25 dB a frame: the floor is
  // cut once it is reached, some 190 frames into the gains.
  LsaReference lsa;
  const int last = c + 420;
  Frame fr;
  for (int j = c + 1; j <= last; ++j) {
    const auto line = add(tone(250, 0.5, j), noise(1e-2, rng));
    fr = run(f.get(), line, noise(0.01, rng), zeros());
    if (j < c + 200) {
      EXPECT_TRUE(all_one(fr.mask)) << j;
    } else {
      for (int k = kLowBins; k < kHop; ++k) ASSERT_EQ(fr.mask[size_t(k)], 0.0f) << j << " bin " << k;
      const std::vector<double> G = lsa.step(frame_power(prev, line, kLowBins), true);
      for (int k = 0; k < kLowBins; ++k) ASSERT_NEAR(fr.mask[size_t(k)], G[size_t(k)], 1e-3) << j << " bin " << k;
    }
    prev = line;
  }
  // The tone passes, the floor beside it is cut.
  EXPECT_GT(fr.mask[5], 0.99f);
  EXPECT_LT(*std::max_element(fr.mask.begin() + 20, fr.mask.begin() + kLowBins), 0.9f);
  EXPECT_EQ(f->low_tone_countdown, qk::certmode::kLowToneCountdown - 420);
}

// One tone frame in ten marks at most two slots in ten: never 41 within
// 179 frames.
TEST(PostFilter, SparseLowToneFramesNeverStartTheCountdown) {
  Filter f = make_filter();
  std::mt19937 rng(9);
  for (int j = 0; j < 600; ++j) {
    const auto line = j % 10 == 0 ? add(tone(250, 0.5, j), noise(1e-4, rng)) : noise(1e-4, rng);
    run(f.get(), line, noise(0.01, rng), zeros());
    ASSERT_EQ(f->low_tone_countdown, 0) << j;
  }
}

struct BurstCase {
  int spacing;  // frames from the first loud frame to the second
  int width;    // loud frames in a row
  bool hold;
};

class RefBursts : public testing::TestWithParam<BurstCase> {};

TEST_P(RefBursts, SingleLoudFramesAboutASecondApartStartTheHold) {
  const BurstCase& bc = GetParam();
  Filter f = make_filter();
  std::mt19937 rng(11);
  const int first = 10, second = first + bc.spacing;
  for (int j = 0; j <= second + bc.width; ++j) {
    const bool loud = (j >= first && j < first + bc.width) || (j >= second && j < second + bc.width);
    const TestModeState before = *f;
    const Frame fr = run(f.get(), zeros(), noise(1e-3, rng), loud ? noise(0.5, rng) : zeros());
    EXPECT_TRUE(all_one(fr.mask));
    if (j < second + bc.width) {
      ASSERT_EQ(f->burst_hold, 0) << j;
    } else {
      // The quiet frame after the burst decides.
      EXPECT_EQ(f->burst_hold, bc.hold ? qk::certmode::kBurstHold : 0);
      EXPECT_EQ(gate_ran(before, *f), !bc.hold);
    }
  }
  if (!bc.hold) return;
  const TestModeState before = *f;
  run(f.get(), zeros(), noise(1e-3, rng), zeros());
  EXPECT_EQ(f->burst_hold, qk::certmode::kBurstHold - 1);
  EXPECT_FALSE(gate_ran(before, *f));
}

INSTANTIATE_TEST_SUITE_P(Spacing, RefBursts,
                         testing::Values(BurstCase{90, 1, false}, BurstCase{91, 1, true}, BurstCase{105, 1, true},
                                         BurstCase{119, 1, true}, BurstCase{120, 1, false},
                                         BurstCase{100, 2, false}),
                         [](const testing::TestParamInfo<BurstCase>& i) {
                           return "spacing" + std::to_string(i.param.spacing) + "_width" +
                                  std::to_string(i.param.width);
                         });

// Without smoothing (alpha_np 0) the gate looks at one frame: the frame
// whose window holds only quiet input gives the previous frame's tail.
TEST(PostFilter, QuietFrameUnderQuietReferenceGivesOnlyTheOverlapTail) {
  Filter f = make_filter(0.0f, 1.05f);
  std::mt19937 rng(13);
  ResynthesisCheck check;
  Resynthesis ungated;
  bool differs = false;
  for (int j = 0; j < 9; ++j) {
    const bool quiet = j == 5 || j == 6;
    const auto nlp = noise(quiet ? 1e-4 : 0.01, rng);
    const Frame fr = run(f.get(), zeros(), nlp, zeros());
    check.expect_frame(nlp, j == 6, fr.out, j);
    if (HasFatalFailure()) return;
    const auto full = ungated.feed(nlp, false);
    if (j == 6) {
      for (int i = kHop / 2; i < kHop; ++i) differs |= std::fabs(full[size_t(i)] - fr.out[size_t(i)]) > 1e-5;
    }
  }
  EXPECT_TRUE(differs) << "the gated frame must differ from the ungated resynthesis";
}

TEST(PostFilter, NonFiniteInputLeavesTheStateAndTheOutputFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> bad(kHop, nan);
  auto finite = [](const float* v, int n) { return std::all_of(v, v + n, [](float x) { return std::isfinite(x); }); };
  auto state_finite = [&](const TestModeState& s) {
    return finite(s.psd, kLowBins) && finite(s.noise, kLowBins) && finite(s.prior, kLowBins) &&
           finite(s.gate_psd, qk::certmode::kBins) && std::isfinite(s.ref_level) && finite(s.ola, kHop) &&
           std::isfinite(s.section1.w1) && std::isfinite(s.section2.w2);
  };
  struct Phase {
    const char* name;
    bool countdown;
  };
  for (const Phase ph : {Phase{"gate and sort", false}, Phase{"countdown", true}}) {
    SCOPED_TRACE(ph.name);
    Filter f = make_filter();
    std::mt19937 rng(17);
    std::vector<float> prev;
    int j = 0;
    if (ph.countdown) {
      ASSERT_GE(start_countdown(f.get(), rng, prev), 0);
      for (; j < 210; ++j) run(f.get(), add(tone(250, 0.5, j), noise(1e-2, rng)), noise(0.01, rng), zeros());
      ASSERT_LE(f->low_tone_countdown, qk::certmode::kLowToneQuiet);
    } else {
      for (; j < 5; ++j) run(f.get(), noise(0.01, rng), noise(0.01, rng), noise(1e-4, rng));
    }
    const Frame hit = run(f.get(), bad, bad, bad);
    EXPECT_TRUE(finite(hit.out.data(), kHop));
    EXPECT_TRUE(state_finite(*f));
    double late = 0;
    for (int k = 0; k < 20; ++k, ++j) {
      const Frame fr = run(f.get(), ph.countdown ? add(tone(250, 0.5, j), noise(1e-2, rng)) : noise(0.01, rng),
                           noise(0.01, rng), noise(1e-4, rng));
      ASSERT_TRUE(finite(fr.out.data(), kHop)) << k;
      ASSERT_TRUE(finite(fr.mask.data(), kHop)) << k;
      if (k >= 10)
        for (float v : fr.out) late += double(v) * v;
    }
    EXPECT_TRUE(state_finite(*f));
    EXPECT_GT(late, 0.0) << "the output comes back after the bad frame";
  }
}

TEST(PostFilter, NullArgumentsAreRefused) {
  Filter f = make_filter();
  std::vector<float> x(kHop, 0.0f), mask(kHop, 5.0f), out(kHop, 5.0f);
  EXPECT_EQ(apply_mask(nullptr, x.data(), x.data(), x.data(), mask.data(), 1, out.data()), 0);
  EXPECT_EQ(apply_mask(f.get(), x.data(), nullptr, x.data(), mask.data(), 1, out.data()), 0);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(f->n, 0u);
  qk::certmode::release_test_mode(nullptr);
}

}  // namespace
