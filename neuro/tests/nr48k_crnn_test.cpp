// The spectrum-returning single-microphone strategies through the engine's
// exports: the 48 kHz member's smoothed log-magnitude feature (mode 36) and
// the 161-bin pass-through of the CRNN and ICCRN networks (modes 50, 51).
#include <cmath>

#include "neuro_test_util.h"
#include "zone_bwe_nets.h"

using namespace neurotest;
using namespace zonetest;

namespace {

// Preset for the output buffers; a value still at -7 was not written by the engine.
constexpr float kSentinel = -7.0f;

struct Result {
  std::vector<float> spec;
  std::vector<float> mask = std::vector<float>(161, kSentinel);
  // Neither 99 is a result expected here, so a flag or kind the engine failed to set is noticed.
  int flag = 99, kind = 99;
};

Result run(Engine* e, const std::vector<float>& in, size_t spec_size) {
  Result r;
  // Four extra floats behind the expected spectrum reveal a write past its end.
  r.spec.assign(spec_size + 4, kSentinel);
  // Three channels at a stride of 5000 are announced, but `in` holds far fewer floats. This works
  // only for strategies that read the first channel alone.
  qorvak_inference_engine_process(e, 0, r.mask.data(), r.spec.data(), in.data(), 3, 5000, &r.flag, &r.kind);
  return r;
}

// 481 bins of magnitude `level` (bin 0 `dc`), phases varying per bin.
std::vector<float> spectrum48k(float level, float dc = 0.0f) {
  // 481 bins take 962 floats; the 16 values of 55 behind them would show up if too much were read.
  std::vector<float> v(962 + 16, 55.0f);
  v[0] = dc;
  v[1] = -dc;
  for (int b = 1; b < 481; ++b) {
    v[size_t(2 * b)] = level * std::cos(0.3f * float(b));
    v[size_t(2 * b + 1)] = level * std::sin(0.3f * float(b));
  }
  return v;
}

class SpectrumStrategyTest : public NeuroTest {};

// The small constant enters twice, under the root and inside the logarithm, so silence gives a
// finite value.
float raw_feature(float re, float im) { return std::log(std::sqrt(re * re + im * im + 1e-6f) + 1e-6f); }

TEST_F(SpectrumStrategyTest, Mode36FeaturesSmoothFromTheSecondFrame) {
  // Recording has to be switched on before the engine is created, since it covers only engines
  // made afterwards.
  std::string rec = record();
  auto e = make_engine(model(single_mic_48k_net()), 36);
  ASSERT_TRUE(e->ready);
  // Silent, then a constant level, then a step to a higher one.
  std::vector<std::vector<float>> inputs;
  // Bin 0 is loud in the silent frame, to prove that it does not reach the features.
  inputs.push_back(spectrum48k(0.0f, 9.0f));
  for (int t = 0; t < 3; ++t) inputs.push_back(spectrum48k(0.5f, 9.0f));
  // Frames 4 to 33 carry the step, which leaves frame 3 as the last one before it.
  for (int t = 0; t < 30; ++t) inputs.push_back(spectrum48k(4.0f, -3.0f));
  for (size_t t = 0; t < inputs.size(); ++t) {
    Result r = run(e.get(), inputs[t], 962);
    ASSERT_EQ(r.flag, -2);
    ASSERT_EQ(r.kind, 2);
    EXPECT_EQ(r.mask[0], kSentinel);
    // The network's spectrum, bin 0 included, and nothing past it.
    for (size_t k = 0; k < 962; ++k) ASSERT_EQ(r.spec[k], 2.0f * inputs[t][k]) << t << "," << k;
    EXPECT_EQ(r.spec[962], kSentinel);
  }
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), inputs.size());
  // A silent first frame: ln(sqrt(1e-6) + 1e-6), whatever bin 0 holds.
  std::vector<float> f0 = recorded(infers[0], "input_rms");
  // One feature fewer than the 481 bins, because bin 0 has none.
  ASSERT_EQ(f0.size(), 480u);
  for (float v : f0) ASSERT_NEAR(v, -6.90676f, 1e-5f);
  EXPECT_EQ(recorded(infers[0], "input"), std::vector<float>(inputs[0].begin(), inputs[0].begin() + 962));
  // The features follow the smoothing recursion from frame 1 on.
  std::vector<float> prev = f0;
  for (size_t t = 1; t < inputs.size(); ++t) {
    std::vector<float> f = recorded(infers[t], "input_rms");
    ASSERT_EQ(f.size(), 480u);
    // A stride of 37 samples 13 of the 480 features.
    for (int i = 0; i < 480; i += 37) {
      // Feature i belongs to bin i + 1, whose parts lie at 2 * i + 2 and 2 * i + 3.
      float raw = raw_feature(inputs[t][size_t(2 * i + 2)], inputs[t][size_t(2 * i + 3)]);
      // The previous value is the recorded one, so rounding errors do not build up over the
      // frames.
      ASSERT_FLOAT_EQ(f[size_t(i)], prev[size_t(i)] * 0.95f + raw * 0.05f) << t << "," << i;
    }
    prev = f;
  }
  // A step reaches 1 - 0.95^n of its size after n frames.
  const float before = recorded(infers[3], "input_rms")[10];
  // Feature 10 comes from bin 11, whose phase is 0.3 * 11 = 3.3.
  const float after = raw_feature(4.0f * std::cos(3.3f), 4.0f * std::sin(3.3f));
  for (int n : {1, 10, 30}) {
    // After 1 frame 5 percent of the step is covered, after 10 about 40 and after 30 about 79.
    float want = before + (after - before) * (1.0f - std::pow(0.95f, float(n)));
    EXPECT_NEAR(recorded(infers[size_t(3 + n)], "input_rms")[10], want, 1e-4f) << n;
  }
}

TEST_F(SpectrumStrategyTest, Mode36AConstantInputKeepsItsRawValue) {
  std::string rec = record();
  auto e = make_engine(model(single_mic_48k_net()), 36);
  for (int t = 0; t < 5; ++t) run(e.get(), spectrum48k(0.7f), 962);
  auto infers = irtest::read_recording(rec);
  ASSERT_EQ(infers.size(), 5u);
  const float raw = raw_feature(0.7f * std::cos(0.3f), 0.7f * std::sin(0.3f));
  // Holds from the first frame only if smoothing starts at the raw value; starting at zero would
  // give 0.05 * raw there.
  for (const auto& infer : infers) EXPECT_NEAR(recorded(infer, "input_rms")[0], raw, 1e-6f);
}

TEST_F(SpectrumStrategyTest, Modes50And51PassExactly322Floats) {
  struct Case {
    int mode;
    const char *in, *out;
  } cases[] = {{50, "spec", "est_spec"}, {51, "mix_spec_i", "est_spec_t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The path contains the count of models saved so far, so each mode gets a recording of its
    // own.
    std::string rec = record();
    auto e = make_engine(model(spectrum_pass_net(c.in, c.out)), c.mode);
    ASSERT_TRUE(e->ready);
    // Longer than the 322 floats of 161 bins, so the input has surplus values that must not be
    // passed on.
    std::vector<float> in(400);
    for (size_t k = 0; k < in.size(); ++k) in[k] = float(k) - 100.0f;
    Result r = run(e.get(), in, 322);
    EXPECT_EQ(r.flag, -2);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.mask[0], kSentinel);
    for (size_t k = 0; k < 322; ++k) ASSERT_EQ(r.spec[k], 0.5f * in[k]) << k;
    EXPECT_EQ(r.spec[322], kSentinel);
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 1u);
    EXPECT_EQ(recorded(infers[0], c.in), std::vector<float>(in.begin(), in.begin() + 322));
  }
}

TEST_F(SpectrumStrategyTest, AMissingOutputGivesTheNeutralFrameAndAWrongSizeIsRefused) {
  struct Case {
    int mode;
    irtest::IrWriter net;
  } missing[] = {{36, single_mic_48k_net({"output"})},
                 {50, spectrum_pass_net("spec", "est_spec", {"est_spec"})},
                 {51, spectrum_pass_net("mix_spec_i", "est_spec_t", {"est_spec_t"})}};
  for (auto& c : missing) {
    SCOPED_TRACE(c.mode);
    auto e = make_engine(model(c.net), c.mode);
    // A missing output does not stop the engine from becoming ready; it shows only when a frame is
    // processed.
    ASSERT_TRUE(e->ready);
    Result r = run(e.get(), spectrum48k(1.0f), 962);
    // The neutral frame is a mask of ones with flag 0 and kind 1, and the spectrum stays
    // unwritten.
    for (float m : r.mask) ASSERT_EQ(m, 1.0f);
    for (float s : r.spec) ASSERT_EQ(s, kSentinel);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.kind, 1);
  }
  struct Sized {
    int mode;
    const char* port;
    // Each size is wrong for its port: 481 instead of 480, 322 instead of 962, 962 instead of 322
    // and 321 instead of 322.
    size_t size;
    bool input;
  } sized[] = {{36, "input_rms", 481, true}, {36, "output", 322, false}, {50, "est_spec", 962, false},
               {51, "mix_spec_i", 321, true}};
  for (const auto& c : sized) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.port);
    auto e = make_engine(model(tcnntest::one_port_net(c.port, c.size, c.input)), c.mode);
    // Unlike a missing output, a wrong size is caught while the engine is created, before any
    // frame.
    EXPECT_FALSE(e->ready);
  }
}

}  // namespace
