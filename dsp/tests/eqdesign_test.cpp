/*
 * Checks the equaliser, exponential-integral and post-spectrum kernels against independent
 * calculations. expint_ei is compared with GSL, the second-order filters with double-precision
 * recursions written here, and ns_post_spectrum with values worked out by hand. The filter checks
 * feed seeded noise to both the kernel and a reference struct, then compare within a tolerance
 * that leaves room for float rounding. fdesignParameq, fdesignParameq2 and iireq_filter carry
 * state from call to call and from test to test, so a check has to settle or clear that state
 * before a zero-started reference can agree. ns_post_spectrum works on an array the caller passes,
 * and its tests index that array directly.
 */
#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_expint.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qk_eqdesign.h"

namespace {

using webrtc::iir_param;

// ---- expint_ei --------------------------------------------------------------

TEST(ExpintEi, AgreesWithGslInEveryRegion) {
  // GSL's default handler aborts the process on an error. With it off, a failure comes back as a
  // status that the ASSERT below reports together with x.
  gsl_set_error_handler_off();
  const double xs[] = {
      // continued fraction, x < -5
      -700.0, -120.0, -50.0, -20.0, -7.5, -5.0001,
      // series, -5 <= x < 6.8
      -5.0, -4.2, -1.0, -0.1, -1e-9, 1e-9, 0.25, 0.3725, 1.0, 2.5, 5.0, 6.79,
      // expansion around the table, 6.8 <= x < 50
      6.8, 6.95, 7.0, 7.3, 7.5, 10.6, 18.49, 18.5, 33.3, 49.4999, 49.5, 49.99,
      // continued fraction, x >= 50
      50.0, 50.5, 75.0, 150.0, 400.0, 700.0};
  for (double x : xs) {
    gsl_sf_result ref;
    ASSERT_EQ(gsl_sf_expint_Ei_e(x, &ref), GSL_SUCCESS) << x;
    const double got = expint_ei(x);
    // Relative, with an absolute floor at the root of Ei near 0.3725.
    EXPECT_NEAR(got, ref.val, 1e-12 * std::fabs(ref.val) + 1e-15) << "x = " << x;
  }
}

TEST(ExpintEi, SpecialValues) {
  // Ei tends to minus infinity at 0 from both sides; the function returns the most negative finite
  // double there, for either sign of zero.
  EXPECT_EQ(expint_ei(0.0), -DBL_MAX);
  EXPECT_EQ(expint_ei(-0.0), -DBL_MAX);
  EXPECT_EQ(expint_ei(7.0), 191.5047433355014);  // the table value, nothing added
  EXPECT_NEAR(expint_ei(1.0), 1.895117816355937, 2e-15);
  // Series on one side of -5, continued fraction on the other.
  EXPECT_NEAR(expint_ei(-5.0), -0.0011482955912753257, 1e-15);
  // The slope e^x/x is about -0.00135 at -5, so a step of 1e-4 moves the value by 1.35e-7. A
  // tolerance of 1e-15 therefore shows up even a tiny jump where the method changes.
  EXPECT_NEAR(expint_ei(-5.0001), -0.0011481608404205483, 1e-15);
  EXPECT_TRUE(std::isnan(expint_ei(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(expint_ei(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(expint_ei(-std::numeric_limits<double>::infinity()), 0.0);
  // Ei(x) grows like e^x/x. At 800 that is about e^793, past the largest double (about e^709.8),
  // so the result overflows to infinity; at -800 it underflows to zero.
  EXPECT_EQ(expint_ei(800.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(expint_ei(-800.0), 0.0);
}

// ---- fdesignParameq / fdesignParameq2 ---------------------------------------

struct ParameqCase {
  const char* name;
  // Takes input, length and output, in that order; input and output may be the same buffer, as the
  // settling call below does.
  int (*fn)(float*, int, float*);
  float a1, a2, b1, b2, g;
};

const ParameqCase kParameqCases[] = {
    {"fdesignParameq", webrtc::fdesignParameq, -1.7811347f, 0.86939245f, -1.8479062f,
     0.9394727f, 0.96386635f},
    {"fdesignParameq2", webrtc::fdesignParameq2, -1.3177208f, 0.7593472f, -1.4117104f,
     0.884837f, 0.93342143f},
};

// Direct form II in double precision.
struct ParameqReference {
  double w1 = 0.0, w2 = 0.0;
  double step(const ParameqCase& c, double x) {
    // a1 and a2 are subtracted here, so they are stored with the signs of the denominator 1 + a1/z
    // + a2/z^2. The leading numerator coefficient is 1, and g scales the whole numerator.
    const double w = x - c.a1 * w1 - c.a2 * w2;
    const double y = c.g * (w + c.b1 * w1 + c.b2 * w2);
    // w2 has to take the old w1 before w1 is overwritten; swapped, both would hold the newest
    // value.
    w2 = w1;
    w1 = w;
    return y;
  }
};

// The filter state is shared and never reset, so each check first settles
// the filter (and the reference) on a constant input.
TEST(Parameq, SettlesAtDcGainAndFollowsDirectFormReference) {
  for (const ParameqCase& c : kParameqCases) {
    SCOPED_TRACE(c.name);
    // The poles have radius sqrt(a2), about 0.93 and 0.87, so after 4000 samples nothing
    // measurable is left of what earlier tests put into the shared state.
    std::vector<float> buf(4000, 1.0f);
    EXPECT_EQ(c.fn(buf.data(), static_cast<int>(buf.size()), buf.data()), 1);
    // The transfer function at z = 1. For the first case 0.963866 * 0.0915665 / 0.0882578 is about
    // 1.0, and the second also comes out at about 1.0.
    const double dc = static_cast<double>(c.g) * (1.0 + c.b1 + c.b2) / (1.0 + c.a1 + c.a2);
    EXPECT_NEAR(buf.back(), dc, 1e-4 * std::fabs(dc));

    ParameqReference ref;
    // The reference gets the same run of ones, so both filters enter the noise part from the same
    // steady state.
    for (int i = 0; i < 4000; ++i) ref.step(c, 1.0);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(300), out(300, 0.0f);
    for (float& x : in) x = dist(rng);
    // Two calls: the state carries over.
    c.fn(in.data(), 100, out.data());
    c.fn(in.data() + 100, 200, out.data() + 100);
    for (int i = 0; i < 300; ++i) {
      ASSERT_NEAR(out[i], ref.step(c, in[i]), 1e-4) << "sample " << i;
    }
  }
}

// A length of zero or less still returns 1, the same value as a normal call, so callers can't tell
// from the result that nothing was written.
TEST(Parameq, NonPositiveLengthDoesNothing) {
  for (const ParameqCase& c : kParameqCases) {
    float out[2] = {5.0f, 5.0f}, in[2] = {1.0f, 1.0f};
    EXPECT_EQ(c.fn(in, 0, out), 1);
    EXPECT_EQ(c.fn(in, -3, out), 1);
    EXPECT_EQ(out[0], 5.0f);
  }
}

// The caller-state form: two states fed different signals in interleaved
// calls each give what one state gives alone, and follow the reference.
TEST(Parameq, CallerStatesAreIndependent) {
  // The order must match kParameqCases: index c picks both the section under test and the
  // coefficients of its reference.
  const qk::eqdesign::Parameq sections[] = {qk::eqdesign::Parameq::k2360Hz, qk::eqdesign::Parameq::k5530Hz};
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(kParameqCases[c].name);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(600), y(600);
    for (float& v : x) v = dist(rng);
    for (float& v : y) v = dist(rng);
    std::vector<float> alone(600), out_x(600), out_y(600);
    qk::eqdesign::ParameqState s_alone, s_x, s_y;
    qk::eqdesign::parameq(sections[c], s_alone, x.data(), 600, alone.data());
    for (int at = 0; at < 600; at += 200) {
      qk::eqdesign::parameq(sections[c], s_x, x.data() + at, 200, out_x.data() + at);
      qk::eqdesign::parameq(sections[c], s_y, y.data() + at, 200, out_y.data() + at);
    }
    // Exact equality is wanted: cutting the signal into blocks of 200, with the other state's
    // calls in between, must not alter a single bit.
    EXPECT_EQ(out_x, alone);
    ParameqReference ref;
    // A new ParameqState has to start at rest, as the reference does; there is no settling run
    // here, so a non-zero start would show in the first samples.
    for (int i = 0; i < 600; ++i) ASSERT_NEAR(out_y[size_t(i)], ref.step(kParameqCases[c], y[size_t(i)]), 1e-4) << i;
  }
}

// ---- iireq_filter -----------------------------------------------------------

using webrtc::kIirEqMaxChannels;
using webrtc::kIirEqMaxSections;
using webrtc::kIirEqMaxValues;

// Two samples through all-zero sections clear every state value exactly.
void clear_iireq_state() {
  // Zero coefficients make each section output zero whatever its history. Two samples are needed
  // because a second-order section remembers two: the first zero only moves the older value one
  // place along.
  iir_param zero[kIirEqMaxSections] = {};
  std::vector<float> buf(2 * kIirEqMaxChannels, 0.0f);
  webrtc::iireq_filter(buf.data(), 2, zero, kIirEqMaxSections, buf.data(), kIirEqMaxChannels);
}

// Direct form I cascade in double precision, one state per channel/section.
struct CascadeReference {
  struct Mem {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  std::vector<std::vector<Mem>> mem;
  // The sizes fix how much run() handles: it takes its channel count from mem, and the section
  // list it is given must not be longer than sections.
  CascadeReference(int channels, int sections)
      : mem(channels, std::vector<Mem>(sections)) {}
  void run(const std::vector<iir_param>& s, std::vector<float>& data, int samples) {
    for (size_t ch = 0; ch < mem.size(); ++ch) {
      for (int i = 0; i < samples; ++i) {
        // Data is planar: channel ch starts at ch * samples. v stays in double from section to
        // section and is rounded to float only once, at the end of the cascade.
        double v = data[ch * samples + i];
        for (size_t k = 0; k < s.size(); ++k) {
          Mem& m = mem[ch][k];
          const double y = s[k].b0 * v + s[k].b1 * m.x1 + s[k].b2 * m.x2 - s[k].a1 * m.y1 -
                           s[k].a2 * m.y2;
          // The older slots are filled before the newer ones are overwritten, and y has already
          // been computed from the old values.
          m.x2 = m.x1;
          m.x1 = v;
          m.y2 = m.y1;
          m.y1 = y;
          v = y;
        }
        data[ch * samples + i] = static_cast<float>(v);
      }
    }
  }
};

const std::vector<iir_param> kSections = {
    {1.0, -1.6, 0.8, 0.5, 0.2, -0.1},
    {1.0, -0.3, 0.1, 1.0, -1.2, 0.5},
    {1.0, 0.5, 0.25, 0.8, 0.3, 0.1},
};

// The seed makes the noise repeatable, so a failing value index can be reproduced.
std::vector<float> planar_noise(int channels, int samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(channels * samples);
  for (float& x : v) x = dist(rng);
  return v;
}

// The tolerance mixes absolute and relative error: for an expected 3.0 it is 4e-5. An ASSERT here
// ends only this helper, so the calling test runs on after a mismatch.
void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << "value " << i;
  }
}

TEST(IirEq, MatchesDirectFormCascadePerChannelAcrossCalls) {
  struct Case {
    // The last case, 4 x 1024 = 4096 values, sits exactly on the storage limit and has to be
    // accepted.
    int channels, samples;
  } cases[] = {{1, 480}, {2, 160}, {4, 1024}};
  std::vector<iir_param> sections = kSections;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels x " << c.samples);
    clear_iireq_state();
    // One reference lives through the three calls, so the kernel must carry its history over block
    // edges to keep matching.
    CascadeReference ref(c.channels, static_cast<int>(sections.size()));
    for (int call = 0; call < 3; ++call) {
      // A different seed for each call, 2, 19 and 36 for two channels, so that repeated blocks
      // can't hide a state error.
      const std::vector<float> in = planar_noise(c.channels, c.samples, 17 * call + c.channels);
      std::vector<float> out(in.size(), 0.0f), want = in;
      webrtc::iireq_filter(const_cast<float*>(in.data()), c.samples, sections.data(),
                           static_cast<int>(sections.size()), out.data(), c.channels);
      ref.run(sections, want, c.samples);
      expect_close(out, want);
    }
  }
}

TEST(IirEq, FiltersInPlace) {
  clear_iireq_state();
  std::vector<iir_param> sections = kSections;
  std::vector<float> buf = planar_noise(2, 256, 3), want = buf;
  webrtc::iireq_filter(buf.data(), 256, sections.data(), 3, buf.data(), 2);
  CascadeReference ref(2, 3);
  ref.run(sections, want, 256);
  expect_close(buf, want);
}

// Calls beyond the fixed state (10 sections, 4 channels, 4096 values) would
// write past it: they are refused, leaving the output and the state alone.
TEST(IirEq, RefusesCallsBeyondItsFixedStorage) {
  struct Case {
    const char* what;
    int channels, samples, sections;
  } cases[] = {
      {"too many channels", kIirEqMaxChannels + 1, 16, 1},
      {"too many sections", 1, 16, kIirEqMaxSections + 1},
      {"too many values", 2, kIirEqMaxValues / 2 + 1, 1},
      {"negative samples", 1, -4, 1},
      {"negative channels", -1, 16, 1},
      {"negative sections", 1, 16, -1},
  };
  // One section more than the limit, so that the oversized case still passes a full array of
  // coefficients.
  std::vector<iir_param> many(kIirEqMaxSections + 1, kSections[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_iireq_state();
    // The absolute values give the negative cases real buffers too: -4 samples on one channel
    // still leaves 4 outputs to check for the marker 7.0.
    const size_t values = static_cast<size_t>(std::abs(c.channels) * std::abs(c.samples));
    std::vector<float> in(values, 1.0f), out(values, 7.0f);
    webrtc::iireq_filter(in.data(), c.samples, many.data(), c.sections, out.data(), c.channels);
    for (float v : out) ASSERT_EQ(v, 7.0f);

    // State untouched: a normal call still matches a fresh reference.
    std::vector<float> probe = planar_noise(1, 64, 9), want = probe;
    webrtc::iireq_filter(probe.data(), 64, many.data(), 2, probe.data(), 1);
    CascadeReference ref(1, 2);
    ref.run({many[0], many[1]}, want, 64);
    expect_close(probe, want);
  }
}

// ---- ns_post_spectrum -------------------------------------------------------

using webrtc::kNsPostBins;
using webrtc::kNsPostFrame;
using webrtc::kNsPostStateSize;

TEST(NsPostSpectrum, GatesOnBandPowersAndLevel) {
  // The gate compares summed powers, not amplitudes. Amplitude 2 gives 4, below a threshold of 5,
  // while 3 gives 9 and passes. In the upper band 0.5 gives 0.25 and 0.3 gives 0.09, either side
  // of 0.1.
  struct Case {
    const char* what;
    float low_bin_amp;   // amplitude of bin 10 (lower band)
    float high_bin_amp;  // amplitude of bin 200 (8-16 kHz band)
    float sample;        // every frame sample
    float threshold;
    bool zeroed;
  } cases[] = {
      {"silence", 0.0f, 0.0f, 0.0f, 1.0f, true},
      {"lower band below threshold", 2.0f, 0.0f, 0.0f, 5.0f, true},
      {"lower band above threshold", 3.0f, 0.0f, 0.0f, 5.0f, false},
      {"upper band present", 0.0f, 0.5f, 0.0f, 5.0f, false},
      {"upper band just below 0.1", 2.0f, 0.3f, 0.0f, 5.0f, true},
      // 480 * 32768 * 0.001 = 15729 > 10000: limit 1 replaces the threshold.
      {"loud frame, limit 1", 2.0f, 0.0f, 0.001f, 5.0f, false},
      {"quiet frame keeps threshold", 2.0f, 0.0f, 0.0005f, 5.0f, true},
      {"loud frame, lower band below 1", 0.5f, 0.0f, 0.001f, 5.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> state(kNsPostStateSize, 0.0f);
    float spectrum[2][481] = {};
    spectrum[0][10] = c.low_bin_amp;
    spectrum[1][200] = c.high_bin_amp;
    // Power 9 would open the gate in several cases if this bin were counted. Being non-zero at the
    // start, it also shows below whether the whole spectrum was cleared.
    spectrum[0][480] = 3.0f;  // outside both bands
    std::vector<float> frame(kNsPostFrame, c.sample);
    EXPECT_EQ(webrtc::ns_post_spectrum(state.data(), spectrum, frame.data(), 0.0f, c.threshold),
              1);

    // Smoothed powers start at index 32, one for each of the 481 bins, and end at 512; the level
    // follows at 513. With a smoothing factor of 0 they equal this frame's values exactly.
    EXPECT_EQ(state[32 + 10], c.low_bin_amp * c.low_bin_amp);
    EXPECT_EQ(state[32 + 200], c.high_bin_amp * c.high_bin_amp);
    EXPECT_EQ(state[32 + 480], 9.0f);
    const float level = kNsPostFrame * std::fabs(32768.0f * c.sample);
    EXPECT_NEAR(state[513], level, 1e-4f * level);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(state[i], 0.0f);
    EXPECT_EQ(spectrum[0][480] == 0.0f, c.zeroed);
    // Bin 10 also reads as zero when the case never put anything in it, hence the second
    // condition.
    EXPECT_EQ(spectrum[0][10] == 0.0f, c.zeroed || c.low_bin_amp == 0.0f);
  }
}

TEST(NsPostSpectrum, SmoothsPowerAndLevelWithAlpha) {
  std::vector<float> state(kNsPostStateSize, 0.0f);
  state[32 + 5] = 4.0f;
  state[513] = 20000.0f;
  float spectrum[2][481] = {};
  spectrum[0][5] = 2.0f;
  spectrum[1][5] = 2.0f;
  std::vector<float> frame(kNsPostFrame, 0.0f);
  webrtc::ns_post_spectrum(state.data(), spectrum, frame.data(), 0.25f, 100.0f);
  // The two rows add as squares: 2^2 + 2^2 = 8. Alpha weights the old value, so the result is 0.75
  // * 8 + 0.25 * 4 = 7.
  EXPECT_FLOAT_EQ(state[32 + 5], 0.75f * 8.0f + 0.25f * 4.0f);
  EXPECT_FLOAT_EQ(state[513], 5000.0f);
  // Level 5000 is quiet: limit 100 > lower band 7, no upper band: zeroed.
  EXPECT_EQ(spectrum[0][5], 0.0f);
  EXPECT_EQ(spectrum[1][5], 0.0f);
}

}  // namespace
