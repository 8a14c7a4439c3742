/*
 * Tests the FB_NS noise-suppression kernel, mainly by running it beside RefFilter, a
 * double-precision version of the same steps. FrameSource makes spectra and masks, both filters
 * process them, and the per-frame statistics and gains are compared at each supported rate. Other
 * tests pin the lookup tables, the conversion of tuning values to integer words, the refusal of
 * bad rates and null states, and the log lines, which LogCapture collects through a replaceable
 * sink. The filters learn over time, so kernel and reference must see the same frames in the same
 * order from a fresh start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/log_writer.h"
#include "qk_dsp_log.h"
#include "qk_fbns.h"

namespace {

// The kernels' lines as the sink of a linking library receives them, one
// "[INFO] text" or "[ERROR] text" each.
class LogCapture {
 public:
  LogCapture() : old_(qk::dsp::set_log_sink(&take)) { lines_ = &text_; }
  ~LogCapture() {
    // The old sink goes back before the pointer is cleared, so a line logged after that no longer
    // reaches take() and its null target.
    qk::dsp::set_log_sink(old_);
    lines_ = nullptr;
  }
  bool has(const std::string& part) const { return text_.find(part) != std::string::npos; }
  const std::string& text() const { return text_; }

 private:
  // The two unnamed arguments are dropped, so expected texts hold no source position.
  static void take(qk::dsp::LogLevel level, const char*, int, const char* text) {
    *lines_ += std::string(level == qk::dsp::LogLevel::kError ? "[ERROR] " : "[INFO] ") + text + "\n";
  }
  // The sink is a plain function without a context argument, so it finds its buffer through this
  // static. Only one capture can be live at a time: destroying a nested one would leave the outer
  // without a target.
  static inline std::string* lines_ = nullptr;
  std::string text_;
  qk::dsp::LogSink old_;
};

// ---- double-precision reference of the filter --------------------------------

struct RefFilter {
  int frame_len = 0, nb = 0, n_lb = 0, n_high = 0, rate_class = 0, frame_count = 0;
  // Decay words are fractions of 32768, so 327 is about 0.01.
  double decay[4] = {327, 327, 327, 327};
  double floor = 0, noise_fraction = 0, gain_bias = 0;
  std::vector<double> band_ratio, E, X, N, Q, S, Min, Tmp, gains, curve;

  explicit RefFilter(int rate) {
    // There are rate / 100 bins up to half the rate, so each is 50 Hz wide at every rate. nb = 160
    // low bins thus reach 8 kHz, and 80 reach 4 kHz.
    frame_len = rate / 100;
    nb = rate < 16000 ? 80 : 160;
    n_lb = rate == 8000 ? 32 : 40;
    // High bands must fill the bins above 160 exactly: 32 bands of 5 bins reach 320 at 32 kHz, and
    // 8 more of 20 bins reach 480 at 48 kHz.
    n_high = rate == 32000 ? 32 : 40;
    rate_class = rate <= 16000 ? 1 : rate == 32000 ? 2 : 3;
    band_ratio.assign(n_lb, 0.0);
    for (auto* v : {&E, &X, &N, &Q, &S, &Min, &Tmp}) v->assign(n_high, 0.0);
    gains.assign(frame_len + 1, 1.0);
    decay_curve();
  }

  // Builds four plateaus joined by linear ramps of 7, 11 and 19 bins. Going from 327 to 3276 adds
  // 2949 / 7, about 421, per bin and arrives at bin 16. With nb = 80 the loop stops before the
  // third ramp, so the floor is then the third word.
  void decay_curve() {
    curve.assign(nb, 0.0);
    double x = decay[0] / 32768;
    for (int k = 0; k < nb; ++k) {
      if (k >= 10 && k <= 16) x += (decay[1] - decay[0]) / 32768 / 7;
      if (k >= 45 && k <= 55) x += (decay[2] - decay[1]) / 32768 / 11;
      if (k >= 91 && k <= 109) x += (decay[3] - decay[2]) / 32768 / 19;
      curve[k] = x;
    }
    floor = x;
  }

  // Triangles with their peak of 1.0 at m = 4 and m = 19. Neighbouring bands start 5 or 20 bins
  // apart, so the overlapping weights of a bin add up to 1, for example 0.2 + 0.8.
  static double narrow_w(int m) { return m <= 4 ? 0.2 * (m + 1) : 0.2 * (9 - m); }
  static double wide_w(int m) { return m <= 19 ? 0.05 * (m + 1) : 1.0 - 0.05 * (m - 19); }

  void process(const std::vector<float>& spec, const std::vector<float>& mask) {
    std::vector<double> p(nb), M(nb);
    for (int k = 0; k < nb; ++k) {
      p[k] = double(spec[2 * k]) * spec[2 * k] + double(spec[2 * k + 1]) * spec[2 * k + 1];
      M[k] = mask[k];
    }
    // The tiny start values keep the quotient defined for a silent frame.
    double sn = 1e-10, ss = 1e-10;
    for (int k = 4; k <= 49; ++k) {
      sn += (1 - M[k]) * (1 - M[k]) * p[k];
      ss += M[k] * M[k] * p[k];
    }
    noise_fraction = sn / (sn + ss);
    // The extra slot takes the upper share of a bin that lies in the last band, which is written
    // to b + 1.
    std::vector<double> Sp(n_lb + 1, 0.0), Sn(n_lb + 1, 0.0);
    for (int k = 1; k < nb; ++k) {
      const int b = LB_BANDS[k - 1].band;
      // Bin k uses table row k - 1, and bin 0 belongs to no band. Bin 1 is the exception whose
      // upper share is zero instead of 1 - w.
      const double w = LB_BANDS[k - 1].weight, w2 = k == 1 ? 0.0 : 1.0 - w;
      Sp[b] += w * p[k] * M[k] * M[k];
      Sn[b] += w * p[k] * (1 - M[k]) * (1 - M[k]);
      Sp[b + 1] += w2 * p[k] * M[k] * M[k];
      Sn[b + 1] += w2 * p[k] * (1 - M[k]) * (1 - M[k]);
    }
    const double bs = 6553.0 / 32768;
    // The noisier the frame, the slower the ratios move: a noise fraction of 0 gives about 0.2,
    // 0.5 gives 0.6, and the cap of 0.95 keeps some update in every frame.
    const double alpha = std::min(bs + (1 - bs) * noise_fraction, 0.95);
    double lo = 0, hi = 0;
    for (int j = 0; j < n_lb; ++j) {
      const double r = std::min(std::sqrt(Sp[j] / (Sn[j] + 1e-10)), 100.0);
      band_ratio[j] = (1 - alpha) * r + alpha * band_ratio[j];
      (j < 25 ? lo : hi) += band_ratio[j];
    }
    const double u = 3276.0 / 32768, v = 614.0 / 4096;
    // Maps the better of the two band averages to a range from about 0.1 to just under 1. A ratio
    // of 100 gives about 0.999; a ratio of 0 makes the inner quotient infinite, which leaves only
    // u.
    gain_bias = (1 - u) / (v / std::max(lo / 25, 0.7 * hi / (n_lb - 25)) + 1) + u;
    for (int k = 0; k < nb; ++k) gains[k] = M[k];
    // At 8 and 16 kHz no bins lie above nb, so the mask is the whole answer. Leaving here also
    // keeps frame_count at 0, which the rate test relies on.
    if (rate_class == 1) return;

    for (int i = 0; i < n_high; ++i) {
      double e = 0;
      const int first = i < 32 ? 160 + 5 * i : 320 + 20 * (i - 32);
      const int taps = i < 32 ? 9 : 39;
      // Triangles near the top are cut off at frame_len: band 39 starts at bin 460 and would
      // otherwise run to 498.
      for (int m = 0; m < taps && first + m < frame_len; ++m) {
        const int k = first + m;
        const double pw = double(spec[2 * k]) * spec[2 * k] + double(spec[2 * k + 1]) * spec[2 * k + 1];
        e += (i < 32 ? narrow_w(m) : wide_w(m)) * pw;
      }
      E[i] = e;
    }
    frame_count += 1;
    // The count goes from 1 to 15 and the sixteenth frame restarts the window, so restarts fall on
    // frames 16, 32 and so on.
    const bool restart = frame_count > 15;
    if (restart) frame_count = 0;
    const double s = (10237.0 / 4096) * (10237.0 / 4096);
    for (int i = 0; i < n_high; ++i) {
      S[i] = 0.2 * E[i] + 0.8 * S[i];
      if (restart) {
        // Min takes over the finished window's minimum while Tmp starts a new one, so old minima
        // are forgotten after at most two windows. Both start at 0, so Min can't rise above 0
        // before the second restart.
        Min[i] = std::min(Tmp[i], S[i]);
        Tmp[i] = S[i];
      } else {
        Min[i] = std::min(Min[i], S[i]);
        Tmp[i] = std::min(Tmp[i], S[i]);
      }
      // Noise is learnt only while the smoothed energy is below about 6.25 times its recent
      // minimum, or when the estimate is higher than the present energy. Loud speech therefore
      // doesn't leak into N.
      if ((Min[i] + 2e-5) * s > S[i] || N[i] > E[i]) N[i] = 0.1 * E[i] + 0.9 * N[i];
    }
    double m = 0;
    for (int k = 100; k < nb; ++k) m = std::max(m, M[k]);
    m = std::min(m, 1.0);
    // Turns the highest mask value from bin 100 up into odds: 0.5 gives about 1, while 1.0 gives
    // 1000 and is cut to 100. The 1.001 avoids a division by zero at a full mask.
    const double o = std::min(m / (1.001 - m), 100.0);
    const double cap = std::pow(o + 1e-7, 16383.0 / 16384);
    const double a = 3276.0 / 32768, f = 4095.0 / 4096, l = 6553.0 / 32768;
    // A purely noisy frame gives t = 1, which freezes Q; a clean one gives about 0.2, so Q follows
    // C quickly.
    const double t = l + (1 - l) * noise_fraction;
    const double e = 6553.0 / 32768, g = 4914.0 / 4096;
    const double eta = 16383.0 / 16384, kappa = 16383.0 / 16384;
    std::vector<double> B(n_high);
    for (int i = 0; i < n_high; ++i) {
      const double A = (1 - a) * X[i] / (N[i] + X[i] + 1e-10) + a;
      // Energy over noise, less one. It goes down to -1 for an empty band, and the cap stops it
      // from blowing up while N is still 0.
      const double gamma = std::min(E[i] / (N[i] * f + 1e-10) - 1, cap);
      // Below the tiny limit the ratio is rebuilt from the previous speech energy X. The added
      // 1e-6 keeps C positive, so Q is positive too and g / Q below stays finite.
      double C = A * gamma > 1e-6 ? gamma : X[i] / (N[i] * f + 1e-7) * (1 - A) + 1e-6;
      C = std::min(C, cap);
      const double xi = C / (C + 1);
      // X is updated after A and C have used last frame's value; moving this line up would feed
      // the present frame back into its own estimate.
      X[i] = 0.8 * xi * xi * E[i] + 0.2 * X[i];
      Q[i] = t * Q[i] + (1 - t) * C;
      const double P = 1 - ((1 - e) / (g / Q[i] + 1) + e) * gain_bias;
      const double J = std::exp(-(gamma + 1) * xi);
      const double K = std::pow(1 / (J * P / (1 - P) * (gamma + 1) + 1), eta);
      const double L = std::pow(xi + 1e-7, kappa);
      // Blends between the floor and full gain: a product of 0 gives the floor, a product of 1
      // gives 1.
      B[i] = (1 - K * L) * floor + K * L;
    }
    // The high-band ramp starts from the mean of the last two mask gains, so there is no step at
    // bin nb.
    double c = (gains[nb - 1] + gains[nb - 2]) * 0.5;
    gains[nb] = c;
    for (int i = 0; i < n_high; ++i) {
      const int width = i < 32 ? 5 : 20;
      // Each band is a straight line from the previous end point c to B[i], which keeps the gains
      // continuous over band edges.
      const double st = (B[i] - c) / width + 1e-7;
      const int base = i < 32 ? nb + 5 * i : nb + 160 + 20 * (i - 32);
      if (i < 32) {
        // Narrow bands write base + 1 to base + 5, wide ones base to base + 19. At 48 kHz bin 320
        // is written by both, with the same value; at 32 kHz it is the top bin, and the bound
        // skips it.
        for (int mm = 1; mm <= 5; ++mm)
          if (base + mm < frame_len) gains[base + mm] = c + mm * st;
      } else {
        for (int mm = 0; mm < 20; ++mm) gains[base + mm] = c + mm * st;
      }
      c += width * st;
    }
  }
};

// A frame of noise with a louder voiced stretch now and then, and a mask
// that follows it, so that both the noise tracker and the presence paths
// are exercised.
struct FrameSource {
  std::mt19937 rng{1234};
  std::vector<float> spec, mask;
  int frame = 0;
  void next(int bins, int nb) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // With frames counted from 0, 5 to 9, 20 to 24 and 35 to 39 are voiced. In those, every
    // seventh bin has level 80 and the others 20, against 1 in the quiet stretches.
    const bool voiced = (frame / 5) % 3 == 1;
    spec.assign(2 * bins, 0.0f);
    for (int k = 0; k < bins; ++k) {
      const float level = (voiced ? 20.0f : 1.0f) * (k % 7 == 0 && voiced ? 4.0f : 1.0f);
      spec[2 * k] = level * gauss(rng);
      spec[2 * k + 1] = level * gauss(rng);
    }
    mask.resize(nb);
    for (int k = 0; k < nb; ++k) mask[k] = voiced ? 0.5f + 0.5f * unit(rng) : 0.3f * unit(rng);
    ++frame;
  }
};

std::unique_ptr<FB_NS_State> make_state(int rate) {
  auto s = std::make_unique<FB_NS_State>();
  // Several tests compare whole states with memcmp, which also looks at padding, so every byte
  // needs a known value before init.
  std::memset(s.get(), 0, sizeof(FB_NS_State));
  FB_NS_init(s.get(), rate);
  return s;
}

// ---- tables -------------------------------------------------------------------

TEST(FbNsTables, BandTableRowsAndShape) {
  // Rows that pin the table: both ends, the exception at bin 1, the 4 kHz band.
  struct Row {
    int bin, band;
    float weight;
  };
  for (Row r : {Row{1, 0, 0.4513f}, Row{2, 0, 0.6349f}, Row{5, 3, 0.9299f}, Row{40, 23, 0.8484f},
                Row{80, 31, 1.0f}, Row{120, 35, 0.2632f}, Row{159, 38, 0.0686f}}) {
    EXPECT_EQ(LB_BANDS[r.bin - 1].band, r.band) << "bin " << r.bin;
    EXPECT_FLOAT_EQ(LB_BANDS[r.bin - 1].weight, r.weight) << "bin " << r.bin;
  }
  // Bands never go down; within a band the lower weight falls bin by bin.
  for (int k = 2; k <= kFbNsBandRows; ++k) {
    const FbNsBandWeight a = LB_BANDS[k - 2], b = LB_BANDS[k - 1];
    ASSERT_GT(b.weight, 0.0f);
    ASSERT_LE(b.weight, 1.0f);
    ASSERT_TRUE(b.band == a.band + 1 || (b.band == a.band && b.weight < a.weight) ||
                (k == 2 && b.band == 0))
        << "bin " << k;
  }
  EXPECT_EQ(fbns_upper_weight(1), 0.0f);
  EXPECT_FLOAT_EQ(fbns_upper_weight(159), 1.0f - 0.0686f);
}

TEST(FbNsTables, TriangleWindows) {
  const float narrow[9] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
  for (int m = 0; m < 9; ++m) EXPECT_FLOAT_EQ(fbns_triangle_weight(m, 5), narrow[m]) << m;
  for (int m = 0; m < 39; ++m)
    EXPECT_NEAR(fbns_triangle_weight(m, 20), RefFilter::wide_w(m), 1e-6) << m;
}

// ---- decay curve and tuning words ---------------------------------------------

TEST(FbNsDecay, CurveFollowsTheFourWords) {
  struct Case {
    int rate;
    float values[4];
  };
  for (Case c : {Case{16000, {0.01f, 0.1f, 0.05f, 0.3f}}, Case{8000, {0.2f, 0.02f, 0.5f, 0.9f}},
                 Case{48000, {0.5f, 0.5f, 0.0f, 1.0f}}}) {
    SCOPED_TRACE(c.rate);
    auto s = make_state(c.rate);
    RefFilter ref(c.rate);
    for (int t = 0; t < 4; ++t) {
      Qorvak_NS_set_dnn_param(s.get(), t, c.values[t]);
      // The product is taken in float and then truncated, not rounded: 0.5 * 32767 = 16383.5
      // becomes 16383.
      ref.decay[t] = std::trunc(double(c.values[t] * 32767.0f));
      EXPECT_EQ(s->decay_band[t], int(ref.decay[t]));
    }
    ref.decay_curve();
    for (int k = 0; k < s->nb; ++k) EXPECT_NEAR(s->decay_curve[k], ref.curve[k], 1e-6) << k;
    EXPECT_NEAR(s->floor, ref.floor, 1e-6);
    // The floor ends at the top word with 160 low bins, at the third with 80.
    EXPECT_NEAR(s->floor, (s->nb == 160 ? ref.decay[3] : ref.decay[2]) / 32768, 1e-5);
  }
}

TEST(FbNsDecay, RampOfTypeOne) {
  auto s = make_state(16000);
  Qorvak_NS_set_dnn_param(s.get(), 1, 0.1f);
  // Bins 17 to 44 lie between two ramps, so they hold the new word itself: 0.1 * 32767 = 3276.7,
  // stored as 3276.
  for (int k = 17; k <= 44; ++k) EXPECT_NEAR(s->decay_curve[k], 3276.0 / 32768, 1e-6) << k;
  for (int k = 10; k <= 16; ++k)
    EXPECT_NEAR(s->decay_curve[k], (327 + (3276 - 327) * (k - 9) / 7.0) / 32768, 1e-6) << k;
  EXPECT_NEAR(s->decay_curve[9], 327.0 / 32768, 1e-7);
}

TEST(FbNsParams, EachTypeSetsItsWordAndLogsIt) {
  struct Case {
    int type;
    const char* line;
    int16_t FB_NS_State::*word;
    int expected;  // for the value 0.5
  };
  const Case cases[] = {
      {4, "NS_NOISE_SENSITIVITY_LB: 0.500000", &FB_NS_State::noise_sensitivity_lb, 8191},
      {5, "NS_NOISE_SENSITIVITY_HB: 0.500000", &FB_NS_State::noise_sensitivity_hb, 8191},
      {6, "NS_POST_NOISE_SENSITIVITY_LB: 0.500000", &FB_NS_State::post_noise_sensitivity_lb, 8191},
      {7, "NS_POST_NOISE_SENSITIVITY_HB: 0.500000", &FB_NS_State::post_noise_sensitivity_hb, 8191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    auto s = make_state(48000);
    // After the call the one expected word is put back from this copy. If the bytes then match, no
    // other field was touched.
    FB_NS_State before = *s;
    Qorvak_NS_set_dnn_param(s.get(), c.type, 0.5f);
    EXPECT_TRUE(log.has(std::string("[INFO] ") + c.line)) << log.text();
    EXPECT_EQ((*s).*(c.word), c.expected);
    (*s).*(c.word) = before.*(c.word);
    EXPECT_EQ(std::memcmp(s.get(), &before, sizeof before), 0) << "another field changed";
  }
  const char* decay_lines[4] = {"NS_NOISE_DECAY_BAND_0_600HZ_DB: 0.020000",
                                "NS_NOISE_DECAY_BAND_600_2500HZ_DB: 0.020000",
                                "NS_NOISE_DECAY_BAND_2500_5000HZ_DB: 0.020000",
                                "NS_NOISE_DECAY_BAND_GREATE_THAN_5000HZ_DB: 0.020000"};
  for (int t = 0; t < 4; ++t) {
    LogCapture log;
    auto s = make_state(16000);
    Qorvak_NS_set_dnn_param(s.get(), t, 0.02f);
    EXPECT_TRUE(log.has(decay_lines[t])) << log.text();
    // 0.02 * 32767 = 655.34, truncated.
    EXPECT_EQ(s->decay_band[t], 655);
  }
}

TEST(FbNsParams, TypeThreeMovesTheFloor) {
  auto s = make_state(16000);
  EXPECT_NEAR(s->floor, 327.0 / 32768, 1e-6);
  Qorvak_NS_set_dnn_param(s.get(), 3, 0.02f);
  EXPECT_NEAR(s->floor, 655.0 / 32768, 1e-6);
}

TEST(FbNsParams, UnknownTypesChangeNothing) {
  // 8 and -1 are the nearest values outside the valid types 0 to 7. The message is matched as
  // spelled in the kernel, so rewording it there breaks this test.
  for (int type : {8, -1, 100}) {
    LogCapture log;
    auto s = make_state(32000);
    const FB_NS_State before = *s;
    Qorvak_NS_set_dnn_param(s.get(), type, 0.3f);
    EXPECT_TRUE(log.has("[ERROR] Error, Qorvak_NS_set_dnn_param set unknow param!")) << log.text();
    EXPECT_EQ(std::memcmp(s.get(), &before, sizeof before), 0);
  }
}

TEST(FbNsParams, OutOfRangeValuesSaturate) {
  auto s = make_state(16000);
  // 3.0 would scale to 98301, far outside 16 bits. Converting such a float, or a NaN, straight to
  // an integer is undefined in C++, so the kernel has to clamp first.
  Qorvak_NS_set_dnn_param(s.get(), 0, 3.0f);
  EXPECT_EQ(s->decay_band[0], 32767);
  Qorvak_NS_set_dnn_param(s.get(), 4, -5.0f);
  EXPECT_EQ(s->noise_sensitivity_lb, -32768);
  Qorvak_NS_set_dnn_param(s.get(), 5, NAN);
  EXPECT_EQ(s->noise_sensitivity_hb, 0);
}

// ---- processing against the reference -------------------------------------------

struct RateCase {
  int rate, frame_len, nb, n_lb, n_high;
};
// GoogleTest finds this by argument lookup and uses it to show the parameter in failure output
// instead of raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class FbNsRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(FbNsRates, MatchesTheReferenceFrameByFrame) {
  const RateCase rc = GetParam();
  auto s = make_state(rc.rate);
  ASSERT_EQ(s->frame_len, rc.frame_len);
  ASSERT_EQ(s->nb, rc.nb);
  ASSERT_EQ(s->n_lb, rc.n_lb);
  ASSERT_EQ(s->n_high, rc.n_high);
  RefFilter ref(rc.rate);
  // The highest bin is never written.
  const float kSentinel = -7.0f;
  s->gains[rc.frame_len] = kSentinel;

  FrameSource src;
  // Forty frames take in two restarts of the minimum window, at the 16th and 32nd. Fewer than 32
  // would leave the minimum at its zero start, and the check on s->noise after the loop could
  // fail.
  for (int frame = 0; frame < 40; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    src.next(rc.frame_len + 1, rc.nb);
    const std::vector<float> spec_before = src.spec;
    FB_NS_process(s.get(), src.spec.data(), src.mask.data());
    ref.process(src.spec, src.mask);
    ASSERT_EQ(src.spec, spec_before) << "the spectrum was changed";

    EXPECT_NEAR(s->noise_fraction, ref.noise_fraction, 1e-5);
    EXPECT_NEAR(s->gain_bias, ref.gain_bias, 1e-5 * ref.gain_bias);
    for (int j = 0; j < rc.n_lb; ++j)
      ASSERT_NEAR(s->band_ratio[j], ref.band_ratio[j], 1e-4 * ref.band_ratio[j] + 1e-6) << j;
    // Below 8 kHz the gains are the mask itself.
    for (int k = 0; k < rc.nb; ++k) ASSERT_EQ(s->gains[k], src.mask[k]) << k;
    for (int k = rc.nb; k < rc.frame_len; ++k)
      ASSERT_NEAR(s->gains[k], ref.gains[k], 2e-4) << "bin " << k;
    EXPECT_EQ(s->gains[rc.frame_len], kSentinel);
    if (rc.n_high == 0 || rc.frame_len <= 160) { EXPECT_EQ(s->frame_count, 0); }
    else EXPECT_EQ(s->frame_count, ref.frame_count);
  }
  if (rc.frame_len > rc.nb) {
    // The tracker has left the start-up values behind.
    for (int i = 0; i < rc.n_high; ++i) EXPECT_GT(s->noise[i], 0.0f) << i;
  }
}

// The sizes are written out rather than derived, so a mistake shared by init and RefFilter would
// still be seen. At 8 and 16 kHz n_high is 40 although no high bins exist.
INSTANTIATE_TEST_SUITE_P(, FbNsRates,
                         ::testing::Values(RateCase{8000, 80, 80, 32, 40},
                                           RateCase{16000, 160, 160, 40, 40},
                                           RateCase{32000, 320, 160, 40, 32},
                                           RateCase{48000, 480, 160, 40, 40}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(FbNsProcess, SilentFrameIsHalfNoise) {
  for (int rate : {8000, 16000, 48000}) {
    auto s = make_state(rate);
    // With no energy both sums keep only their start value, and 1e-10 / 2e-10 is 0.5. The finite
    // check then covers divisions by zero noise and energy.
    std::vector<float> spec(2 * (rate / 100 + 1), 0.0f), mask(s->nb, 0.7f);
    FB_NS_process(s.get(), spec.data(), mask.data());
    EXPECT_FLOAT_EQ(s->noise_fraction, 0.5f) << rate;
    for (int k = 0; k < rate / 100; ++k) ASSERT_TRUE(std::isfinite(s->gains[k])) << k;
  }
}

TEST(FbNsProcess, AllOnesMaskSaturatesTheBandRatios) {
  auto s = make_state(16000);
  std::vector<float> spec(2 * 161, 1.0f), mask(160, 1.0f);
  FB_NS_process(s.get(), spec.data(), mask.data());
  // Each bin has power 2 and the sum runs over 46 bins, so the fraction is about 1e-10 / 92, near
  // 1e-12.
  EXPECT_LT(s->noise_fraction, 1e-9f);
  // Every ratio is clipped to 100 and smoothed with alpha = band_smooth.
  const float alpha = 6553.0f / 32768.0f;
  // The first frame moves the ratios from 0 to about 80. The rest shrinks to a fifth with each
  // frame, so after 200 more they stand at 100.
  for (int j = 0; j < 40; ++j) EXPECT_NEAR(s->band_ratio[j], (1 - alpha) * 100.0f, 1e-3) << j;
  for (int frame = 0; frame < 200; ++frame) FB_NS_process(s.get(), spec.data(), mask.data());
  for (int j = 0; j < 40; ++j) {
    EXPECT_NEAR(s->band_ratio[j], 100.0f, 1e-3) << j;
    EXPECT_LE(s->band_ratio[j], 100.0f + 1e-4f) << j;
  }
}

TEST(FbNsRate, UnsupportedRatesAreRefused) {
  for (int rate : {44100, 22050, 0, -16000}) {
    SCOPED_TRACE(rate);
    LogCapture log;
    auto s = make_state(rate);
    EXPECT_TRUE(log.has("[ERROR] FB_NS: unsupported sample rate " + std::to_string(rate))) << log.text();
    EXPECT_EQ(s->frame_len, 0);
    EXPECT_EQ(s->nb, 0);
    EXPECT_EQ(s->n_lb, 0);
    EXPECT_EQ(s->n_high, 0);
    // The whole gain array passes audio unchanged; frames are ignored.
    for (float g : s->gains) ASSERT_EQ(g, 1.0f);
    // A zero mask would pull the low gains to 0 if the frame were processed, so unchanged bytes
    // show that it was ignored.
    std::vector<float> spec(2 * 482, 5.0f), mask(160, 0.0f);
    const FB_NS_State before = *s;
    FB_NS_process(s.get(), spec.data(), mask.data());
    EXPECT_EQ(std::memcmp(s.get(), &before, sizeof before), 0);
  }
}

TEST(FbNsRate, NullStateIsIgnored) {
  // There is nothing to compare here; the test passes if none of the calls crashes.
  FB_NS_init(nullptr, 16000);
  FB_NS_reset(nullptr);
  FB_NS_process(nullptr, nullptr, nullptr);
  Qorvak_NS_set_dnn_param(nullptr, 0, 0.5f);
}

TEST(FbNsRate, ResetRestartsTheStatistics) {
  auto s = make_state(48000);
  FrameSource src;
  for (int i = 0; i < 10; ++i) {
    src.next(481, 160);
    FB_NS_process(s.get(), src.spec.data(), src.mask.data());
  }
  Qorvak_NS_set_dnn_param(s.get(), 2, 0.2f);
  FB_NS_reset(s.get());
  // A new state given the same tuning word shows what the reset one must still hold.
  auto fresh = make_state(48000);
  Qorvak_NS_set_dnn_param(fresh.get(), 2, 0.2f);
  // Tuning words survive a reset; everything learnt is gone.
  EXPECT_EQ(s->decay_band[2], fresh->decay_band[2]);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(s->noise[i], 0.0f);
    EXPECT_EQ(s->energy_smooth[i], 0.0f);
    EXPECT_EQ(s->band_ratio[i], 0.0f);
  }
  for (int k = 0; k < 480; ++k) ASSERT_EQ(s->gains[k], 1.0f);
  EXPECT_EQ(s->frame_count, 0);
}

// Without a sink the kernels' lines go through the process's log writer:
// information to standard output, errors to standard error, each with the
// kernel's file and line.
TEST(FbNsLog, WithoutASinkLinesGoThroughTheLogWriter) {
  auto s = make_state(16000);
  // Pushes out lines left by earlier tests before capturing starts, so that they don't land in the
  // captured text.
  platform::logw::flush();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Qorvak_NS_set_dnn_param(s.get(), 4, 0.5f);
  // Type 9 is unknown, which produces the error line; the call before it produces the information
  // line.
  Qorvak_NS_set_dnn_param(s.get(), 9, 0.5f);
  // Pending lines must be written before the capture ends, or the searches below would miss them.
  platform::logw::flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[INFO] [fbns.cpp]["), std::string::npos) << out;
  EXPECT_NE(out.find("] NS_NOISE_SENSITIVITY_LB: 0.500000\n"), std::string::npos) << out;
  EXPECT_NE(err.find("[ERROR] [fbns.cpp]["), std::string::npos) << err;
  EXPECT_NE(err.find("] Error, Qorvak_NS_set_dnn_param set unknow param!\n"), std::string::npos) << err;
  // The error must go to standard error alone, not to both streams.
  EXPECT_EQ(out.find("unknow param"), std::string::npos) << out;
}

}  // namespace
