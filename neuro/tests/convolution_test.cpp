// The convolution strategies (modes 1 to 4): first-layer features against a
// reference of their formulas, the two output forms and the parameter file
// of the dual-microphone mode.
#include <algorithm>
#include <complex>
#include <limits>

#include "nr_fixtures.h"

using namespace neurotest;

namespace {

// One row per output channel, with taps ordered by bin and then by frame: tap 3 * r + f weighs bin
// row r of frame f, where f = 2 is the newest.
constexpr double kSingleW[4][9] = {
    {0.161468998, 5.90101624, -5.93676138, 0.260036826, -9.47872257, 7.28710318, -0.141587421, 9.8699255,
     -7.92247868},
    {-0.0813352242, -0.00891624391, -0.147075802, 0.0421718881, 0.0130264983, -0.0175008178, 0.062879391,
     0.0909935609, 0.0457567349},
    {-0.0643345639, 0.186292112, 1.99228525e-05, -0.0108365119, -0.0157237574, -0.0510081872, 0.0101753697,
     -0.0294670537, -0.0251173303},
    {-0.0094293952, 0.00850009918, -0.0875631869, -0.0474506617, 0.0238696933, -0.0516066551, -0.0419114828,
     -0.0788299739, 0.284421623},
};
constexpr double kSingleB[4] = {0.198434427, 0.00536800455, -0.000546812546, 0.00689516589};
// One row per output channel, with seven taps over neighbouring bins of the current frame alone.
constexpr double kNoDelayW[4][7] = {
    {0.0855563283, -0.0173241496, 0.0703976825, -0.0935284197, -0.04564384, -0.0823366269, 0.0828791335},
    {-0.0716587305, -0.0601618886, 0.0914495587, -0.0336278714, -0.0450844504, 0.0809208229, 0.0381625593},
    {0.13161765, -0.0783102214, -0.0291100405, 0.0474968292, 0.0481606983, 0.0180437602, -0.137898743},
    {0.148033381, -0.0514527, 0.0913072526, 0.0424971916, -0.118413121, -0.0227504205, -0.089221701},
};
constexpr double kNoDelayB[4] = {0.00156968995, 0.000124839993, -0.0191566497, -0.0338325612};

// fmax and fmin return the other argument when one is NaN, so a NaN becomes -1 here. The expected
// features for NaN and infinite input depend on that, and a plain comparison could let the NaN
// through.
double clamp1(double x) { return std::fmin(std::fmax(x, -1.0), 1.0); }
// The log-magnitude as the strategy stores it (float, as the network gets it).
double log_mag(float re, float im) { return std::log(std::sqrt(re * re + im * im) + 1e-4f); }

// Reference of modes 1 and 4: three frames of floored log-magnitudes.
struct SingleRef {
  // The history starts at 0, not at the floor of -6, so the first two frames see zeros in their
  // older taps. Calls to next must follow the order of the frames, with a new object for each new
  // engine.
  double hist[3][161] = {};
  std::vector<double> next(const float* x) {
    // Moves the two newer frames down one place. Source and destination overlap, which memmove
    // allows and memcpy does not.
    std::memmove(hist[0], hist[1], sizeof hist[0] * 2);
    // fmax also turns a NaN log into -6, so a NaN bin counts as a silent one.
    for (int b = 0; b < 161; ++b) hist[2][b] = std::fmax(log_mag(x[2 * b], x[2 * b + 1]), -6.0);
    // Row 0 is a zero pad and row r is bin r - 1. Position 0 therefore reads the pad and bins 0
    // and 1, while position 159 reads bins 158 to 160.
    auto padded = [&](int row, int f) { return row >= 1 && row <= 161 ? hist[f][row - 1] : 0.0; };
    std::vector<double> out(640);
    for (int i = 0; i < 160; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int r = 0; r < 3; ++r)
          for (int f = 0; f < 3; ++f) s += padded(i + r, f) * kSingleW[j][3 * r + f];
        // The bias is added before the clamp, so the stored feature never leaves -1 to 1. Features
        // are laid out with the four channels of a position side by side.
        out[size_t(i * 4 + j)] = clamp1(s + kSingleB[j]);
      }
    return out;
  }
};

// Reference of mode 3: one frame, each product clipped, the sum not.
std::vector<double> no_delay_ref(const float* x) {
  // Three zeros come before the 161 bins and three after, so position i reads bins i - 3 to i + 3
  // and the pads stand in for bins outside the spectrum. There is no floor here: silence stays at
  // log(1e-4).
  double p[167] = {};
  for (int b = 0; b < 161; ++b) p[3 + b] = log_mag(x[2 * b], x[2 * b + 1]);
  std::vector<double> out(640);
  for (int i = 0; i < 160; ++i)
    for (int j = 0; j < 4; ++j) {
      // The bias stays outside the clamp, and so does the sum, so a feature can go past 1.
      double s = kNoDelayB[j];
      // With silence at about -9.21, a weight of 0.148 gives -1.36, which is clipped to -1, while
      // a weight of 0.0856 gives -0.79 and passes unchanged.
      for (int k = 0; k < 7; ++k) s += clamp1(p[i + k] * kNoDelayW[j][k]);
      out[size_t(i * 4 + j)] = s;
    }
  return out;
}

// Random parameters for the dual-microphone mode. The 322-entry vectors hold one value per
// microphone for each bin, with real and imaginary parts in separate vectors. Members are
// initialised in the order of their declaration, so reordering them changes which random values
// each one gets.
struct DmicParams {
  std::vector<float> h1_abs, h1_im, h1_re, h2_abs, h2_im, h2_re, bias, weight;
  // The mean magnitudes stay well above zero because DualRef divides by them. The 108 weights are
  // 4 output channels of 27 taps.
  explicit DmicParams(std::mt19937& rng)
      : h1_abs(random_values(rng, 161, 0.5f, 2.0f)),
        h1_im(random_values(rng, 322, -1.0f, 1.0f)),
        h1_re(random_values(rng, 322, -1.0f, 1.0f)),
        h2_abs(random_values(rng, 161, 0.5f, 2.0f)),
        h2_im(random_values(rng, 322, -1.0f, 1.0f)),
        h2_re(random_values(rng, 322, -1.0f, 1.0f)),
        bias(random_values(rng, 4, -0.2f, 0.2f)),
        weight(random_values(rng, 108, -0.3f, 0.3f)) {}
  // The eight records, in the order the strategy lists them.
  std::vector<DmicRecord> records() const {
    // The number that ends each name is the count of floats in the record. The damaged-file test
    // removes records by their position in this list, so keep the order.
    return {{"dma_h1_abs_mean_float_161", h1_abs},
            {"dma_h1_imag_float_322", h1_im},
            {"dma_h1_real_float_322", h1_re},
            {"dma_h2_abs_mean_float_161", h2_abs},
            {"dma_h2_imag_float_322", h2_im},
            {"dma_h2_real_float_322", h2_re},
            {"module_cnn_norm_frq_cnn_bias_float_4", bias},
            {"module_cnn_norm_frq_cnn_weight_float_108", weight}};
  }
};

// Reference of mode 2: channel 0 and two beams, three frames, 27 taps.
struct DualRef {
  // Only a reference is kept, so the parameters must outlive this object.
  const DmicParams& p;
  // Indexed by frame, bin and channel, with frame 2 the newest. It starts at zero like the
  // single-microphone history, so the first outputs are computed with empty older frames.
  double hist[3][161][3] = {};
  explicit DualRef(const DmicParams& params) : p(params) {}
  static float beam_mag(const std::vector<float>& re, const std::vector<float>& im, int b, const float* x0,
                        const float* x1) {
    // conj(H[2b]) X0 + conj(H[2b + 1]) X1
    std::complex<double> y = std::conj(std::complex<double>(re[size_t(2 * b)], im[size_t(2 * b)])) *
                                 std::complex<double>(x0[2 * b], x0[2 * b + 1]) +
                             std::conj(std::complex<double>(re[size_t(2 * b + 1)], im[size_t(2 * b + 1)])) *
                                 std::complex<double>(x1[2 * b], x1[2 * b + 1]);
    return float(std::abs(y));
  }
  std::vector<double> next(const float* x0, const float* x1) {
    std::memmove(hist[0], hist[1], sizeof hist[0] * 2);
    for (int b = 0; b < 161; ++b) {
      // Channel 0 goes in as its plain magnitude. The beams are divided by their mean magnitude
      // for the bin before the log is taken.
      double m[3] = {std::sqrt(double(x0[2 * b]) * x0[2 * b] + double(x0[2 * b + 1]) * x0[2 * b + 1]),
                     beam_mag(p.h1_re, p.h1_im, b, x0, x1) / double(p.h1_abs[size_t(b)]),
                     beam_mag(p.h2_re, p.h2_im, b, x0, x1) / double(p.h2_abs[size_t(b)])};
      // The floor takes effect for magnitudes below about 0.0024, since exp(-6) is about 0.0025
      // and 1e-4 has been added.
      for (int c = 0; c < 3; ++c) hist[2][b][c] = std::fmax(std::log(m[c] + 1e-4), -6.0);
    }
    // A column holds frame and channel together: column 7 is frame 2, channel 1. Rows are padded
    // as in SingleRef.
    auto padded = [&](int row, int col) { return row >= 1 && row <= 161 ? hist[col / 3][row - 1][col % 3] : 0.0; };
    std::vector<double> out(640);
    for (int i = 0; i < 160; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int r = 0; r < 3; ++r)
          for (int col = 0; col < 9; ++col) s += padded(i + r, col) * p.weight[size_t(j * 27 + 9 * r + col)];
        out[size_t(i * 4 + j)] = clamp1(s + p.bias[size_t(j)]);
      }
    return out;
  }
};

// The recorded input of the network shows the features, while its fixed output lets the tests
// check what the engine does with a mask.
class ConvolutionTest : public NeuroTest {
 protected:
  // A convolution network whose mask is 0.5 + k / 1000 in bin k.
  std::string conv_model(const std::string& d) {
    std::vector<float> mask(161);
    // Each bin has its own value, so a shifted or swapped mask would show. Bin 100, for example,
    // gets 0.6.
    for (int k = 0; k < 161; ++k) mask[size_t(k)] = 0.5f + float(k) / 1000.0f;
    return fixed_net({{"input", {1, 640}, {}}}, {{"output", {1, 161}, mask}}).save(d + "/model");
  }
  std::string record_to(const std::string& d) {
    std::string path = d + "/record.txt";
    env.set("QORVAK_OVRT_RECORD", path);
    return path;
  }
};

// Random, silent, extreme (overflowing, tiny, NaN, infinite) and loud frames.
std::vector<std::vector<float>> single_mic_frames() {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> frames;
  frames.push_back(random_frame(rng, 1));
  frames.push_back(std::vector<float>(322, 0.0f));
  std::vector<float> extreme = random_frame(rng, 1);
  // Real and imaginary parts alternate and 5 is odd, so each special value lands on both kinds of
  // part. Bin 0 becomes 1e30 and -1e-30, bin 1 becomes NaN and minus infinity, and every fifth
  // entry stays random.
  for (size_t k = 0; k < extreme.size(); ++k) {
    switch (k % 5) {
      // The square of this value overflows a float, so the magnitude becomes infinite even though
      // the input is finite.
      case 0: extreme[k] = 1e30f; break;
      case 1: extreme[k] = -1e-30f; break;
      case 2: extreme[k] = std::numeric_limits<float>::quiet_NaN(); break;
      case 3: extreme[k] = -std::numeric_limits<float>::infinity(); break;
      default: break;
    }
  }
  // Two more frames follow, so the extreme values are also seen as history, in the middle and
  // oldest places of the three-frame window.
  frames.push_back(extreme);
  frames.push_back(random_frame(rng, 1, 322, 1000.0f));
  frames.push_back(random_frame(rng, 1, 322, 1e-3f));
  return frames;
}

// A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_features(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // ASSERT_NEAR fails when either side is NaN, so an expected NaN needs its own check.
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << i;
    } else {
      ASSERT_NEAR(got[i], want[i], tol) << "feature " << i;
    }
  }
}

// Each engine gets the same five frames. Modes 1 and 4 share one reference with a history, while
// mode 3 is computed from each frame alone.
TEST_F(ConvolutionTest, SingleMicFeaturesFollowTheirFormulas) {
  auto frames = single_mic_frames();
  for (int mode : {1, 4, 3}) {
    SCOPED_TRACE(mode);
    std::string d = dir("m" + std::to_string(mode));
    std::string rec = record_to(d);
    auto e = make_engine(conv_model(d), mode);
    ASSERT_TRUE(e->ready);
    FrameRun f;
    for (const auto& x : frames) f.run(e.get(), x, 1, 322);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), frames.size());
    // Made anew for each mode, because each new engine starts with an empty history as well.
    SingleRef single;
    double widest = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      SCOPED_TRACE(n);
      auto got = recorded(infers[n], "in", "input");
      auto want = mode == 3 ? no_delay_ref(frames[n].data()) : single.next(frames[n].data());
      expect_features(got, want, 1e-4);
      for (size_t i = 0; i < got.size(); ++i) {
        // Seven products of at most 1 plus the bias bound a feature of mode 3, so channel 3 stays
        // within about 7.034. A NaN feature fails the comparison too.
        double bound = mode == 3 ? 7.0 + std::fabs(kNoDelayB[i % 4]) : 1.0;
        ASSERT_LE(std::fabs(got[i]), bound) << i;
        widest = std::max(widest, double(std::fabs(got[i])));
      }
    }
    // The clipped products of mode 3 add up past 1.
    if (mode == 3) {
      EXPECT_GT(widest, 1.5);
    }
  }
}

TEST_F(ConvolutionTest, SilentBinsAreFlooredExceptWithoutDelay) {
  // A silent frame after a silent frame: modes 1 and 4 see -6 in every tap,
  // mode 3 sees log(1e-4) (which its clipped products reach in full).
  std::string d = dir("silent");
  std::string rec = record_to(d);
  std::vector<float> silent(322, 0.0f);
  for (int mode : {1, 3}) {
    // Both modes record to the same path, so the first mode's recording is removed before the
    // second runs.
    std::remove(rec.c_str());
    auto e = make_engine(conv_model(d), mode);
    FrameRun f;
    // Three silent frames are needed before all three history places of mode 1 hold the floor
    // instead of their starting zeros.
    for (int n = 0; n < 3; ++n) f.run(e.get(), silent, 1, 322);
    auto got = recorded(irtest::read_recording(rec).back(), "in", "input");
    ASSERT_EQ(got.size(), 640u);
    // Position 5, channel 1 (all taps inside the spectrum).
    double want = 0;
    if (mode == 1) {
      for (double w : kSingleW[1]) want += -6.0 * w;
      want = clamp1(want + kSingleB[1]);
    } else {
      want = kNoDelayB[1];
      // log(1e-4) is about -9.21 and the largest weight of this row is about 0.091, so the
      // products stay under 0.85 and none is clipped.
      for (double w : kNoDelayW[1]) want += clamp1(std::log(1e-4) * w);
    }
    EXPECT_NEAR(got[5 * 4 + 1], want, 1e-5) << mode;
  }
}

// The mask either goes out as it is (kind 1) or is applied to channel 0 of the spectrum (kind 2).
// Mode 3 applies it without any config, while the others need a test_mode of exactly "teams": a
// capital letter or a trailing space does not count.
TEST_F(ConvolutionTest, OutputFormFollowsModeAndTestMode) {
  struct Case {
    int mode;
    const char* config;  // QOR_CG_ text, or null for none
    bool to_spectrum;
  } cases[] = {
      {1, nullptr, false},
      {4, nullptr, false},
      {3, nullptr, true},
      {1, R"({"test_mode": "teams"})", true},
      {4, R"({"test_mode": "teams"})", true},
      {2, R"({"test_mode": "teams"})", true},
      {2, nullptr, false},
      {1, R"({"test_mode": "Teams"})", false},
      {1, R"({"test_mode": ""})", false},
      {4, R"({"test_mode": "teams "})", false},
  };
  std::mt19937 rng(3);
  DmicParams params(rng);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << (c.config ? c.config : "-"));
    std::string d = dir("form" + std::to_string(n++));
    if (c.config) qktest::write_file(d + "/QOR_CG_test", c.config);
    // Mode 2 is not ready without its parameter file, so the case needs one even though only the
    // output form is checked.
    if (c.mode == 2) qktest::write_file(d + "/QOR_DMIC_a.dat", dmic_bytes(params.records()));
    auto e = make_engine(conv_model(d), c.mode);
    ASSERT_TRUE(e->ready);
    auto x = random_frame(rng, 2);
    FrameRun f;
    // A single frame is enough, as these modes give a result from the first frame on.
    f.run(e.get(), x, 2, 322);
    if (c.to_spectrum) {
      EXPECT_EQ(f.flag, 0);
      EXPECT_EQ(f.kind, 2);
      for (int k = 0; k < 161; ++k) {
        float m = 0.5f + float(k) / 1000.0f;
        // The spectrum is the input scaled by the mask, with the same factor on both parts, so the
        // phase is kept.
        ASSERT_FLOAT_EQ(f.spec[size_t(2 * k)], x[size_t(2 * k)] * m) << k;
        ASSERT_FLOAT_EQ(f.spec[size_t(2 * k + 1)], x[size_t(2 * k + 1)] * m) << k;
      }
      EXPECT_TRUE(std::all_of(f.mask.begin(), f.mask.end(), [](float v) { return v == -7.0f; }));
    } else {
      EXPECT_EQ(f.flag, -1);
      EXPECT_EQ(f.kind, 1);
      for (int k = 0; k < 161; ++k) ASSERT_FLOAT_EQ(f.mask[size_t(k)], 0.5f + float(k) / 1000.0f) << k;
      EXPECT_TRUE(f.spec_untouched());
    }
  }
}

TEST_F(ConvolutionTest, DualMicFeaturesUseTheLoadedBeamsFromTheFirstFrame) {
  enable_log();
  std::mt19937 rng(11);
  DmicParams params(rng);
  auto records = params.records();
  // Another order, with a foreign record among the eight.
  std::shuffle(records.begin(), records.end(), rng);
  records.insert(records.begin() + 3, DmicRecord{"dma_something_else_float_7", random_values(rng, 7, -1, 1)});
  std::string d = dir("dual");
  qktest::write_file(d + "/QOR_DMIC_b.dat", dmic_bytes(records));
  // Sorted first: this file is taken, the one above is not.
  std::vector<DmicRecord> other = DmicParams(rng).records();
  qktest::write_file(d + "/QOR_DMIC_c.dat", dmic_bytes(other));
  std::string rec = record_to(d);
  auto e = make_engine(conv_model(d), 2);
  ASSERT_TRUE(e->ready);
  std::string log = log_text();
  // Two lines are expected: the search pattern first, then the file that was picked.
  EXPECT_NE(log.find("dual mic config path [" + d + "/QOR_DMIC_*.dat]"), std::string::npos) << log;
  EXPECT_NE(log.find("dual mic config path [" + d + "/QOR_DMIC_b.dat]"), std::string::npos) << log;
  EXPECT_NE(log.find("(noise_suppression\\lstm\\dual_mic_convolution.cpp:"), std::string::npos);

  std::vector<std::vector<float>> frames = {random_frame(rng, 2), random_frame(rng, 2, 322, 100.0f),
                                            std::vector<float>(644, 0.0f), random_frame(rng, 2),
                                            random_frame(rng, 2, 322, 0.01f)};
  FrameRun f;
  for (const auto& x : frames) f.run(e.get(), x, 2, 322);
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), frames.size());
  // The reference takes the original parameters, not the shuffled records, and must see the same
  // frames from the first one on.
  DualRef ref(params);
  for (size_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = recorded(infers[n], "in", "input");
    expect_features(got, ref.next(frames[n].data(), frames[n].data() + 322), 1e-4);
    for (float v : got) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
  }
}

TEST_F(ConvolutionTest, DualMicChannelOneFollowsTheStride) {
  std::mt19937 rng(5);
  DmicParams params(rng);
  std::string d = dir("stride");
  qktest::write_file(d + "/QOR_DMIC_x.dat", dmic_bytes(params.records()));
  std::string rec = record_to(d);
  auto e = make_engine(conv_model(d), 2);
  ASSERT_TRUE(e->ready);
  // The stride is larger than the 322 floats in use, so channel 1 starts at 400. A strategy that
  // assumed 322 would read the wrong values.
  auto x = random_frame(rng, 2, 400);
  FrameRun f;
  f.run(e.get(), x, 2, 400);
  DualRef ref(params);
  expect_features(recorded(irtest::read_recording(rec)[0], "in", "input"), ref.next(x.data(), x.data() + 400),
                  1e-4);
}

TEST_F(ConvolutionTest, DamagedOrMissingParameterFilesLeaveTheEngineNotReady) {
  std::mt19937 rng(13);
  DmicParams params(rng);
  auto good = params.records();
  // Builds the file bytes with record k left out of a copy, so good stays whole for the other
  // cases.
  auto without = [&](size_t k) {
    auto r = good;
    r.erase(r.begin() + ptrdiff_t(k));
    return dmic_bytes(r);
  };
  std::string full = dmic_bytes(good);
  std::string no_nul = full;
  std::memset(&no_nul[0], 'a', 64);  // first name fills its 64 bytes
  // The odd record stands in front of a complete set, so the refusal can only come from its name.
  // The count is needed even for a foreign record, since it tells where the next one starts.
  std::string not_number = dmic_bytes({{"dma_foreign_float_x1", {}}}) + full;
  std::string empty_count = dmic_bytes({{"dma_foreign_float_", {}}}) + full;
  // Each case pairs a file with a part of the log line that must name its fault. Ten extra bytes
  // are too few for a 64-byte name, and dropping four bytes removes the last float of the weights.
  struct Case {
    const char* name;
    const char* file;  // null: no file
    std::string bytes;
    const char* line;
  } cases[] = {
      {"no file", nullptr, "", "Cannot find the [ "},
      {"file name does not match", "QOR_DMIC_a.bin", full, "Cannot find the [ "},
      {"name without end", "QOR_DMIC_a.dat", no_nul, "has no end"},
      {"count not a number", "QOR_DMIC_a.dat", not_number, "is not a number"},
      {"count missing", "QOR_DMIC_a.dat", empty_count, "is not a number"},
      {"name cut short", "QOR_DMIC_a.dat", full + std::string(10, 'x'), "cut short"},
      {"values cut short", "QOR_DMIC_a.dat", full.substr(0, full.size() - 4), "cut short"},
      {"weights missing", "QOR_DMIC_a.dat", without(7), "module_cnn_norm_frq_cnn_weight_float_108 ] is missing"},
      {"beam missing", "QOR_DMIC_a.dat", without(0), "dma_h1_abs_mean_float_161 ] is missing"},
      {"empty file", "QOR_DMIC_a.dat", "", "is missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    std::string d = dir("bad" + std::to_string(n++));
    if (c.file) qktest::write_file(d + "/" + c.file, c.bytes);
    auto e = make_engine(conv_model(d), 2);
    EXPECT_FALSE(e->ready);
    std::string log = log_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to load dual mic params."), std::string::npos);
    EXPECT_EQ(log.find("Inference engine init success"), std::string::npos);
    if (!c.file) {
      EXPECT_NE(log.find("Cannot find the [ " + d + "/QOR_DMIC_*.dat ] file"), std::string::npos);
    }
    // An engine that is not ready must still accept frames. It gives the neutral result and leaves
    // the caller's spectrum as it was.
    FrameRun f;
    for (int i = 0; i < 2; ++i) {
      f.run(e.get(), random_frame(rng, 2), 2, 322);
      EXPECT_TRUE(f.neutral());
      EXPECT_TRUE(f.spec_untouched());
    }
  }
}

}  // namespace
