// Deep echo cancellation (mode 11): the normalised network input, the three
// projections of the output stage and the parameter file, against a
// double-precision reference of the formulas.
#include <algorithm>

#include "nr_fixtures.h"

using namespace neurotest;

namespace {

// Floats in the parameter file: three matrices (77763), scales (644), three biases (483), offsets
// (644) and four smoothing rates add up to 79538.
constexpr int kParams = 79538;
// Size of one projection matrix. Three lie back to back at the start of the file: gain, real,
// imaginary.
constexpr int kM = 161 * 161;
// The biases are stored as gain, imaginary, real, which is not the order of the matrices. Swapping
// the last two offsets would still give plausible numbers, so keep them as they are.
constexpr int kScale = 3 * kM, kGainBias = kScale + 644, kImagBias = kGainBias + 161, kRealBias = kImagBias + 161,
              kOffset = kRealBias + 161, kAlpha = kOffset + 644;
// Slot s holds input channel kChannelOf[s].
constexpr int kChannelOf[4] = {0, 2, 1, 3};

std::vector<float> random_params(std::mt19937& rng) {
  std::vector<float> p = random_values(rng, kParams, -0.1f, 0.1f);
  // Keeps the scales between 0.5 and 1.5. The level test divides by a scale, so values near zero
  // would blow up its rounding error.
  for (int i = kScale; i < kScale + 644; ++i) p[size_t(i)] = 0.5f + std::fabs(p[size_t(i)]) * 10.0f;
  // Rates of 0.1, 0.15, 0.2 and 0.25 differ by slot, so a rate applied to the wrong slot shows up.
  for (int s = 0; s < 4; ++s) p[size_t(kAlpha + s)] = 0.1f + 0.05f * float(s);
  return p;
}

// Carries the smoothed power from frame to frame, so each engine needs its own instance, fed the
// same frames in the same order. It keeps a reference to the parameters, which must outlive it.
// output() reads the spectrum that the last input() stored.
struct DaecRef {
  const std::vector<float>& p;
  double power[4][161] = {};
  double slot[4][322] = {};
  bool first = true;
  explicit DaecRef(const std::vector<float>& params) : p(params) {}

  std::vector<double> input(const std::vector<float>& in, int stride) {
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 322; ++k) slot[s][k] = in[size_t(kChannelOf[s] * stride + k)];
    // The first frame seeds the average with its own power, so the smoothing below leaves it
    // there, apart from the 1e-10, and does not climb from zero.
    if (first) {
      for (int s = 0; s < 4; ++s)
        for (int l = 0; l < 161; ++l) power[s][l] = slot[s][2 * l] * slot[s][2 * l] + slot[s][2 * l + 1] * slot[s][2 * l + 1];
      first = false;
    }
    // The input has 164 rows of 8 columns. Bins 0 to 159 go to rows 2 to 161, which leaves two
    // zero rows at either end; bin 160 is not passed to the network.
    std::vector<double> m(164 * 8, 0.0);
    for (int s = 0; s < 4; ++s) {
      double a = p[size_t(kAlpha + s)];
      for (int l = 0; l < 160; ++l) {
        double re = slot[s][2 * l], im = slot[s][2 * l + 1];
        // With a rate of 0.1, an average of 4 and a new power of 16 give 5.2. The added 1e-10
        // keeps the average above zero, and in silence it settles at 1e-10 / a.
        power[s][l] = power[s][l] * (1 - a) + (re * re + im * im) * a + 1e-10;
        double q = std::sqrt(power[s][l]) + 1e-10;
        double w = p[size_t(kScale + s * 161 + l)], b = p[size_t(kOffset + s * 161 + l)];
        // Real and imaginary parts share one scale and one offset per slot and bin, so a silent
        // bin yields the bare offset in both columns.
        m[size_t((l + 2) * 8 + 2 * s)] = re / q * w + b;
        m[size_t((l + 2) * 8 + 2 * s + 1)] = im / q * w + b;
      }
    }
    return m;
  }

  std::vector<double> output(const std::vector<float>& o) {
    // Multiplies one column of the network's 160 x 4 output by a matrix and adds the bias. Row j
    // of the matrix belongs to network row j and column i to output bin i, so 160 inputs spread
    // over 161 bins and the matrix's last row is not read.
    auto project = [&](int matrix, int part, int bias) {
      std::vector<double> y(161);
      for (int i = 0; i < 161; ++i) {
        double s = p[size_t(bias + i)];
        for (int j = 0; j < 160; ++j) s += double(o[size_t(4 * j + part)]) * p[size_t(matrix + j * 161 + i)];
        y[size_t(i)] = s;
      }
      return y;
    };
    // Column 2 of the network output drives the gain, column 0 the real part and column 1 the
    // imaginary part. Column 3 is not used.
    auto g = project(0, 2, kGainBias), r = project(kM, 0, kRealBias), m = project(2 * kM, 1, kImagBias);
    std::vector<double> out(322);
    for (int i = 0; i < 161; ++i) {
      // The sigmoid keeps the gain between 0 and 1, so a bin can be damped but not raised above
      // the magnitude of channel 1.
      double gain = 1 / (1 + std::exp(-g[size_t(i)]));
      // Dividing by this length leaves only the direction of (r, m). With r = 3, m = 4, a
      // magnitude of 10 and a gain of 0.5 the bin becomes 3 and 4. The 1e-10 avoids 0 / 0 when
      // both projections are zero.
      double d = std::hypot(r[size_t(i)], m[size_t(i)]) + 1e-10;
      double mag = std::hypot(slot[2][2 * i], slot[2][2 * i + 1]);
      out[size_t(2 * i)] = mag * gain * r[size_t(i)] / d;
      out[size_t(2 * i + 1)] = mag * gain * m[size_t(i)] / d;
    }
    return out;
  }
};

class DeepAecTest : public NeuroTest {
 protected:
  // The network answers with the same o whatever the input, so the output stage can be checked
  // apart from the input stage. The model is saved next to the parameter file, since the engine
  // looks for that file in the model's directory.
  std::string model(const std::string& d, const std::vector<float>& o) {
    return fixed_net({{"input1", {1, 164, 8}, {}}}, {{"output1", {1, 160, 4}, o}}).save(d + "/model");
  }
  // The tests call this before they make the engine, so that every inference lands in the record.
  std::string record_to(const std::string& d) {
    std::string path = d + "/record.txt";
    env.set("QORVAK_OVRT_RECORD", path);
    return path;
  }
};

// The tolerance is absolute. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
}

// Lets a tolerance be stated relative to the biggest value of a frame.
double largest(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST_F(DeepAecTest, InputAndOutputFollowTheReference) {
  enable_log();
  std::mt19937 rng(31);
  auto params = random_params(rng);
  auto o = random_values(rng, 640, -2.0f, 2.0f);
  // Strides above the 322-float slots copy 322 floats of each channel.
  for (int stride : {322, 400}) {
    SCOPED_TRACE(stride);
    std::string d = dir("ref" + std::to_string(stride));
    qktest::write_file(d + "/QOR_DAEC_DMIC.dat", float_bytes(params));
    std::string rec = record_to(d);
    auto e = make_engine(model(d, o), 11);
    ASSERT_TRUE(e->ready);
    std::string log = log_text();
    EXPECT_NE(log.find("deep aec dual mic config path [" + d + "/QOR_DAEC_DMIC.dat]"), std::string::npos);
    EXPECT_NE(log.find("(deep_aec\\deep_echo_cancellation.cpp:"), std::string::npos);
    EXPECT_NE(log.find("deep aec load parameters success."), std::string::npos);
    // A fresh reference for each engine, because both start without any smoothed power.
    DaecRef ref(params);
    FrameRun f;
    std::vector<std::vector<double>> inputs;
    for (int t = 0; t < 6; ++t) {
      SCOPED_TRACE(t);
      auto x = random_frame(rng, 4, stride, t == 3 ? 30.0f : 1.0f);
      // What lies between the channels of a wide stride must stay out.
      for (int c = 0; c < 4; ++c)
        for (int k = 322; k < stride; ++k) x[size_t(c * stride + k)] = 1e6f;
      f.run(e.get(), x, 4, stride);
      // Has to come before ref.output(), which takes its magnitudes from the slots filled here.
      inputs.push_back(ref.input(x, stride));
      EXPECT_EQ(f.flag, 0);
      EXPECT_EQ(f.kind, 2);
      EXPECT_TRUE(std::all_of(f.mask.begin(), f.mask.end(), [](float v) { return v == -7.0f; }));
      auto want = ref.output(o);
      expect_close(f.spec, want, 1e-5 * largest(want));
    }
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 6u);
    for (size_t t = 0; t < infers.size(); ++t) {
      auto got = recorded(infers[t], "in", "input1");
      expect_close(got, inputs[t], 1e-4);
      // The two padding rows at each end must be exactly zero, not merely within the tolerance.
      for (int row : {0, 1, 162, 163})
        for (int col = 0; col < 8; ++col) ASSERT_EQ(got[size_t(row * 8 + col)], 0.0f);
    }
  }
}

TEST_F(DeepAecTest, SilentSlotsCarryTheirOffsetsAndLevelStepsFadeAtTheSmoothingRate) {
  std::mt19937 rng(32);
  auto params = random_params(rng);
  std::string d = dir("level");
  qktest::write_file(d + "/QOR_DAEC_DMIC.dat", float_bytes(params));
  std::string rec = record_to(d);
  auto e = make_engine(model(d, random_values(rng, 640, -1.0f, 1.0f)), 11);
  ASSERT_TRUE(e->ready);
  // Channel 0 (slot 0) steady, stepped up by 4 at frame 10; channel 3 (slot 3) silent.
  auto x = random_frame(rng, 4);
  std::fill(x.begin() + 3 * 322, x.end(), 0.0f);
  auto loud = x;
  // Four times the amplitude is sixteen times the power, the 16 in the formula further down.
  for (int k = 0; k < 322; ++k) loud[size_t(k)] *= 4.0f;
  FrameRun f;
  DaecRef ref(params);
  std::vector<std::vector<double>> want;
  // Ten steady frames and then seventy loud ones. At a rate of 0.1, 0.9^70 is about 0.0006, so the
  // average is close enough to its new level for the last check of the step.
  for (int t = 0; t < 80; ++t) {
    const auto& in = t < 10 ? x : loud;
    f.run(e.get(), in, 4, 322);
    want.push_back(ref.input(in, 322));
  }
  // Then a faint signal on the silent slot, whose power has settled at eps / alpha.
  auto faint = loud;
  for (int k = 0; k < 322; ++k) faint[size_t(3 * 322 + k)] = 1e-6f;
  f.run(e.get(), faint, 4, 322);
  want.push_back(ref.input(faint, 322));
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), want.size());
  for (size_t t = 0; t < infers.size(); ++t) {
    auto got = recorded(infers[t], "in", "input1");
    expect_close(got, want[t], 1e-4);
    // Leaves out the last frame, the one with the faint signal on slot 3.
    if (t + 1 < infers.size()) {
      for (int l = 0; l < 160; ++l) {
        float b = params[size_t(kOffset + 3 * 161 + l)];
        // Columns 6 and 7 belong to slot 3. Zero divided by the smoothed level is zero, so the
        // offset must come through exactly.
        ASSERT_EQ(got[size_t((l + 2) * 8 + 6)], b);
        ASSERT_EQ(got[size_t((l + 2) * 8 + 7)], b);
      }
    }
  }
  // Bin 20 of slot 0: the step shows at once, then fades back to the former size.
  auto normalised = [&](size_t t) {
    float w = params[size_t(kScale + 20)], b = params[size_t(kOffset + 20)];
    // Row 22 is bin 20 after the two padding rows, and column 0 is the real part of slot 0.
    // Undoing offset and scale leaves the sample over its smoothed level.
    return (recorded(infers[t], "in", "input1")[22 * 8] - b) / w;
  };
  float before = normalised(9), later = normalised(79);
  double alpha = params[size_t(kAlpha)];
  for (int n : {0, 1, 5, 20}) {
    // P after n + 1 loud frames: 16 |X|^2 - 15 |X|^2 (1 - alpha)^(n + 1).
    double want = 4.0 / std::sqrt(16.0 - 15.0 * std::pow(1.0 - alpha, n + 1));
    EXPECT_NEAR(normalised(size_t(10 + n)) / before, want, 1e-3) << n;
  }
  EXPECT_NEAR(later / before, 1.0f, 1e-3);
  // eps / alpha under the faint signal: P = eps/alpha (1 - alpha) + |X|^2 alpha + eps.
  double a3 = params[size_t(kAlpha + 3)];
  // With a rate of 0.25 this is 3e-10 + 5e-13 + 1e-10, about 4e-10. Its root is 2e-5, so a sample
  // of 1e-6 normalises to about 0.05: the floor keeps a faint signal from being blown up to full
  // size.
  double p = 1e-10 / a3 * (1 - a3) + 2e-12 * a3 + 1e-10;
  double w3 = params[size_t(kScale + 3 * 161 + 20)], b3 = params[size_t(kOffset + 3 * 161 + 20)];
  EXPECT_NEAR(recorded(infers.back(), "in", "input1")[22 * 8 + 6], 1e-6 / (std::sqrt(p) + 1e-10) * w3 + b3, 1e-3);
}

TEST_F(DeepAecTest, OutputIsZeroWhereChannelOneIsAndForAnAllZeroFile) {
  std::mt19937 rng(33);
  struct Case {
    const char* name;
    bool zero_file;
  } cases[] = {{"random file", false}, {"all-zero file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir(c.zero_file ? "zero" : "rand");
    // With all matrices and biases at zero both projections are zero, so the output has no
    // direction and every bin must be zero although the gain would be 0.5.
    auto params = c.zero_file ? std::vector<float>(kParams, 0.0f) : random_params(rng);
    qktest::write_file(d + "/QOR_DAEC_DMIC.dat", float_bytes(params));
    auto e = make_engine(model(d, random_values(rng, 640, -3.0f, 3.0f)), 11);
    ASSERT_TRUE(e->ready);
    FrameRun f;
    for (int t = 0; t < 3; ++t) {
      auto x = random_frame(rng, 4);
      // Silences channel 1 at the first bin, an inner one and the last. Its magnitude multiplies
      // the result, so sound in the other three channels must not leak into these bins.
      for (int bin : {0, 5, 160}) x[size_t(322 + 2 * bin)] = x[size_t(322 + 2 * bin + 1)] = 0.0f;
      f.run(e.get(), x, 4, 322);
      EXPECT_EQ(f.kind, 2);
      for (int bin = 0; bin < 161; ++bin) {
        bool zero = c.zero_file || bin == 0 || bin == 5 || bin == 160;
        if (zero) {
          ASSERT_EQ(f.spec[size_t(2 * bin)], 0.0f) << bin;
          ASSERT_EQ(f.spec[size_t(2 * bin + 1)], 0.0f) << bin;
        } else {
          // The other bins must carry something, or an engine that wrote only zeros would pass.
          ASSERT_NE(std::hypot(f.spec[size_t(2 * bin)], f.spec[size_t(2 * bin + 1)]), 0.0f) << bin;
        }
      }
    }
  }
}

TEST_F(DeepAecTest, MissingOrShortParameterFilesLeaveTheEngineNotReady) {
  std::mt19937 rng(34);
  std::string full = float_bytes(random_params(rng));
  // A complete file has 79538 * 4 = 318152 bytes. One float less is refused, while surplus bytes
  // at the end are accepted.
  struct Case {
    const char* name;
    bool write;
    std::string bytes;
    bool ready;
    const char* line;
  } cases[] = {
      {"no file", false, "", false, "Cannot find the [ "},
      {"empty file", true, "", false, "holds 0 bytes, 318152 needed"},
      {"one value short", true, full.substr(0, full.size() - 4), false, "holds 318148 bytes"},
      {"extra bytes", true, full + std::string(100, 'x'), true, "deep aec load parameters success."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    neuro::reset_log();
    std::remove(enable_log().c_str());
    // A new directory per case, so the case without a file cannot pick up one written earlier.
    std::string d = dir("file" + std::to_string(n++));
    if (c.write) qktest::write_file(d + "/QOR_DAEC_DMIC.dat", c.bytes);
    auto e = make_engine(model(d, random_values(rng, 640, -1.0f, 1.0f)), 11);
    EXPECT_EQ(e->ready, c.ready);
    std::string log = log_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("deep aec dual mic config path [" + d + "/QOR_DAEC_DMIC.dat]"), std::string::npos);
    EXPECT_EQ(log.find("Failed to load echo cancellation params.") != std::string::npos, !c.ready);
    if (!c.write) {
      EXPECT_NE(log.find("Cannot find the [ " + d + "/QOR_DAEC_DMIC.dat ] file"), std::string::npos);
    }
    FrameRun f;
    f.run(e.get(), random_frame(rng, 4), 4, 322);
    // Both checks work in either direction: a ready engine must really have written a spectrum,
    // and one that is not ready must have left it alone.
    EXPECT_EQ(f.neutral(), !c.ready);
    EXPECT_EQ(f.spec_untouched(), !c.ready);
  }
}

}  // namespace
