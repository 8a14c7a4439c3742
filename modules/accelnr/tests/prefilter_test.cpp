// Channel pre-filters: the stored coefficient sets, the filter's response and
// where the module runs them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "ChannelPrefilter.h"
#include "accelnr_test_util.h"

namespace {

using namespace accelnrtest;
using namespace qk::accelnr;

// All comparisons are on exact integers, so a set recomputed with different rounding fails here.
// The 44100 row repeats the 8000 numbers: that rate is expected to get the 8000 set.
TEST(PrefilterSets, DesignTwoIsStoredAsListed) {
  const struct {
    int rate;
    int32_t coef[2][5];
  } listed[] = {
      {48000, {{-533597248, 265227648, 266815088, -533630176, 266815088}, {-529126176, 260756000, 264579408, -529158816, 264579408}}},
      {16000, {{-526778752, 258928736, 263535744, -527071488, 263535744}, {-513909248, 246044912, 257097408, -514194816, 257097408}}},
      {8000, {{-515908480, 249772864, 258529200, -517058400, 258529200}, {-491734528, 225491136, 246415280, -492830560, 246415280}}},
      {44100, {{-515908480, 249772864, 258529200, -517058400, 258529200}, {-491734528, 225491136, 246415280, -492830560, 246415280}}},
  };
  for (const auto& l : listed) {
    SCOPED_TRACE(l.rate);
    const PrefilterSet& s = prefilter_set(2, l.rate);
    EXPECT_EQ(s.enable, 1);
    EXPECT_EQ(s.sections, 2);
    EXPECT_EQ(s.gain_db, 0);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 5; ++j) EXPECT_EQ(s.coef[i][j], l.coef[i][j]) << i << "," << j;
  }
}

// |H| of the stored cascade at f.
double response(const PrefilterSet& s, double f, double rate) {
  // One sample of delay at f, which is z^-1 on the unit circle. Only the ratio f / rate matters.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / rate);
  std::complex<double> h = 1.0;
  for (int i = 0; i < 2; ++i) {
    const double* c = nullptr;
    double v[5];
    // The stored integers carry 28 fractional bits (268435456 is 2^28), so -533597248 becomes
    // about -1.98780.
    for (int j = 0; j < 5; ++j) v[j] = s.coef[i][j] / 268435456.0;
    c = v;
    // Each row holds the two feedback terms first, with the leading 1 left out, then the three
    // feedforward terms. At f = 0 the numerator cancels: 266815088 - 533630176 + 266815088 = 0,
    // which is why a constant dies out.
    h *= (c[2] + c[3] * z1 + c[4] * z1 * z1) / (1.0 + c[0] * z1 + c[1] * z1 * z1);
  }
  return std::abs(h);
}

TEST(PrefilterSets, EveryDesignIsAButterworthHighPassAtItsCutoff) {
  const int cutoffs[] = {100, 120, 150, 200};
  // key is the rate asked for and design the rate the response is evaluated at. A request for
  // 22050 is expected to return the 8000 set, whose cutoff comes out in Hz only when measured
  // against 8000.
  const struct {
    int key, design;
  } rates[] = {{48000, 48000}, {16000, 16000}, {22050, 8000}};
  for (int d = 1; d <= 4; ++d)
    for (const auto& r : rates) {
      SCOPED_TRACE(std::to_string(d) + " at " + std::to_string(r.key));
      const PrefilterSet& s = prefilter_set(d, r.key);
      const double fc = cutoffs[d - 1];
      // A Butterworth filter has gain 1/sqrt(2) at its cutoff whatever its order, and 20 *
      // log10(0.7071) is -3.0103 dB.
      EXPECT_NEAR(20.0 * std::log10(response(s, fc, r.design)), -3.0103, 0.01);
      EXPECT_NEAR(response(s, r.design / 4.0, r.design), 1.0, 1e-3);  // pass band
      // Two octaves below the cutoff a fourth-order slope leaves about (1/4)^4 = 0.0039, just
      // inside the limit.
      EXPECT_LT(response(s, fc / 4.0, r.design), 0.005);               // 24 dB per octave below
      // The Q 1.3066 section comes first: its poles are nearer the unit circle.
      EXPECT_GT(s.coef[0][1], s.coef[1][1]);
    }
}

ChannelPrefilter make(int frame, int rate, int design = kPrefilterDesign) {
  ChannelPrefilter p;
  p.frame_size = frame;
  p.sample_rate = rate;
  p.design = int16_t(design);
  return p;
}

TEST(Prefilter, ConstantDecaysToZero) {
  ChannelPrefilter p = make(480, 48000);
  ASSERT_NE(channel_prefilter_init(&p), nullptr);
  std::vector<float> x;
  for (int frame = 0; frame < 300; ++frame) {
    // The filter runs in place, so the constant must be refilled for each frame. After the loop x
    // holds the output of the last frame, about three seconds in.
    x.assign(480, 0.5f);
    channel_prefilter_run(&p, x.data(), x.data());
  }
  // Float rounding of the direct form leaves a floor far below the input.
  for (float v : x) EXPECT_LT(std::fabs(v), 1e-3f);
}

TEST(Prefilter, PassesOneKilohertzAtUnityGain) {
  ChannelPrefilter p = make(480, 48000);
  ASSERT_NE(channel_prefilter_init(&p), nullptr);
  double in_e = 0.0, out_e = 0.0;
  for (int frame = 0; frame < 50; ++frame) {
    std::vector<float> x(480), y(480);
    // The phase runs on across frames, so no jump at a frame border excites the filter.
    for (int i = 0; i < 480; ++i) x[size_t(i)] = float(0.5 * std::sin(2 * M_PI * 1000.0 * (frame * 480 + i) / 48000.0));
    // The input energy is taken from a copy, so the ratio doesn't depend on what the run does to
    // x.
    const std::vector<float> orig = x;
    channel_prefilter_run(&p, x.data(), y.data());
    // The first 100 ms are left out while the filter settles. Each later frame holds ten whole
    // periods of 48 samples.
    if (frame < 10) continue;
    for (int i = 0; i < 480; ++i) {
      in_e += double(orig[size_t(i)]) * orig[size_t(i)];
      out_e += double(y[size_t(i)]) * y[size_t(i)];
    }
  }
  EXPECT_NEAR(std::sqrt(out_e / in_e), 1.0, 1e-3);
}

TEST(Prefilter, DesignZeroCopiesAndTheArenaIsAligned) {
  ChannelPrefilter p = make(160, 16000, 0);
  ASSERT_NE(channel_prefilter_init(&p), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.header) % 32, 0u);
  EXPECT_GT(reinterpret_cast<uint8_t*>(p.header), p.block.get());
  std::vector<float> x(160), y(160, 0.0f);
  // Values from -80 to 79 would expose clipping or scaling, as the final comparison is exact.
  for (int i = 0; i < 160; ++i) x[size_t(i)] = float(i) - 80.0f;
  channel_prefilter_run(&p, x.data(), y.data());
  EXPECT_EQ(y, x);
}

class PrefilterModuleTest : public AccelNrTest {};

TEST_F(PrefilterModuleTest, RunInPlaceBeforeAnalysisForTheHeadphoneTypes) {
  const std::string a = model("a"), b = model("b");
  // Types 25, 32 and 37 add two filters per listed item; 33 and 1 add none. The count follows the
  // whole list, while filtering also depends on the current type: 33 is filtered when a 25 is
  // listed beside it but not alone, and 1 isn't filtered even though the 25 has filters.
  struct Case {
    std::string items;
    int current;
    size_t filters;
    bool filtered;
  } cases[] = {
      {item(a, 25), 25, 2, true},
      {item(a, 37), 37, 2, true},
      {item(a, 32), 32, 2, true},
      {item(a, 25) + "," + item(b, 37), 37, 4, true},
      {item(a, 25) + "," + item(b, 33), 33, 2, true},
      {item(a, 33), 33, 0, false},
      {item(a, 25) + "," + item(b, 1), 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    Harness h(module_config(48000, 2, 1,
                            section("\"model_lists\": [" + c.items + "], \"current_model_type\": " + std::to_string(c.current))));
    ASSERT_EQ(h.m.cur_item->model_type, c.current);
    EXPECT_EQ(h.m.prefilters.size(), c.filters);
    const std::vector<float> dc(960, 0.5f);
    // A constant separates the cases: filtered it sinks below 1e-3, unfiltered it stays near 0.5.
    // The odd step of 97 in the check lands on even and odd indices alike.
    for (int t = 0; t < 60; ++t) h.frame(dc);
    // The module's own first input is what the analysis saw.
    for (int i = 0; i < 960; i += 97)
      EXPECT_EQ(std::fabs(h.m.first_in[size_t(i)]) < 1e-3f, c.filtered) << i << ": " << h.m.first_in[size_t(i)];
  }
}

}  // namespace
