// Bandwidth extension (mode 17) through the engine's exports: the
// level-normalised features, the delay lines and recurrent state kept for
// the network, the state guard, the band estimate and the mirrored output.
#include <cmath>
#include <limits>

#include "bandwidth_extension/bandwidth_extension_ns.h"
#include "neuro_test_util.h"
#include "zone_bwe_nets.h"

using namespace neurotest;
using namespace zonetest;

namespace {

// Marks floats the engine must leave alone; a zero could be mistaken for a written silent value.
constexpr float kSentinel = -7.0f;

struct Result {
  // Bins 1..320 take floats 2..641, so two floats before them and four after them act as guards.
  std::vector<float> spec = std::vector<float>(646, kSentinel);
  std::vector<float> mask = std::vector<float>(161, kSentinel);
  int flag = 99, kind = 99;
};

// Writes straight into the request's input tensor, so it has to come before the process call that
// should see the values. A name that no port carries is ignored, and the tensor must hold at least
// v.size() floats.
void set_values(Engine* e, const std::string& name, const std::vector<float>& v) {
  for (const auto& port : e->get_input_ports())
    if (port.get_any_name() == name) {
      float* p = e->get_infer_request().get_tensor(port).data<float>();
      std::copy(v.begin(), v.end(), p);
    }
}

// Frame t of the delay-line probe: (t + 1) * 10000 + position.
std::vector<float> tcn_probe(int t) {
  // 1080 is six lines of 60 values plus six of 120. Frame 2, position 5 gives 30005, so a value
  // names both its frame and its place. The largest one used, 701079, is still exact in a float,
  // which allows comparison for equality.
  std::vector<float> v(1080);
  for (size_t j = 0; j < v.size(); ++j) v[j] = float(t + 1) * 10000.0f + float(j);
  return v;
}

// A 161-bin frame: bins 1..80 of amplitude `low`, 81..160 of `high`.
std::vector<float> band_frame(int t, float low, float high) {
  std::vector<float> v(322, 0.0f);
  // Bin 0 gets a value found nowhere else, so features that started one bin early would fail the
  // comparison.
  v[0] = 3.0f;
  for (int b = 1; b <= 160; ++b) {
    float a = b <= 80 ? low : high;
    // The phase depends on both bin and frame, so a mixed-up bin or frame shows even where the
    // amplitudes are equal.
    v[size_t(2 * b)] = a * std::cos(0.7f * float(b) + 0.2f * float(t));
    v[size_t(2 * b + 1)] = a * std::sin(0.7f * float(b) + 0.2f * float(t));
  }
  return v;
}

// Output bin i + 1 of the network's constant outputs with bandwidth w,
// scale L * v^3: phasors mirrored by w, magnitudes below/above 70.
void reference_output(int w, float scale, std::vector<float>& out) {
  std::vector<float> ph = bwe_phases(), dn = bwe_dn_mag(), ext = bwe_ext_mag();
  for (int i = 0; i < 320; ++i) {
    // The index runs up and down in runs of w. With w = 80, i = 79 and 80 both give 79, 159 and
    // 160 both give 0, and 240 gives 79 again. With w = 160 only the first two runs are reached.
    int j = i < w ? i : i < 2 * w ? 2 * w - 1 - i : i < 3 * w ? i - 2 * w : 4 * w - 1 - i;
    float re = ph[size_t(2 * j)], im = ph[size_t(2 * j + 1)];
    float r = std::sqrt(re * re + im * im) + 1e-7f;
    float m = i < 70 ? dn[size_t(i)] : ext[size_t(i)];
    // Index i is output bin i + 1, so floats 2..641 are filled and out must hold at least 642.
    out[size_t(2 * i + 2)] = re / r * m * scale;
    out[size_t(2 * i + 3)] = im / r * m * scale;
  }
}

// Each test gets a recording of what the network was fed, so the strategy's inputs can be checked
// as well as its output.
class BweTest : public NeuroTest {
 protected:
  void SetUp() override {
    NeuroTest::SetUp();
    rec_ = root.path() + "/record.txt";
    env.set("QORVAK_OVRT_RECORD", rec_);
  }
  // The counter gives each engine its own model directory, so a test can build several.
  EnginePtr engine(const irtest::IrWriter& net = bwe_net()) {
    std::string d = dir("m" + std::to_string(models_++));
    return make_engine(net.save(d + "/model"), 17);
  }
  // The probes are network inputs that the strategy does not fill; they steer what the network
  // returns, so they are written before every frame.
  Result run(Engine* e, const std::vector<float>& in, float vad = 1.0f, float check = 1.0f, int t = 0) {
    set_values(e, "vad_probe", {vad});
    set_values(e, "check_probe", {check});
    set_values(e, "tcn_probe", tcn_probe(t));
    Result r;
    qorvak_inference_engine_process(e, 0, r.mask.data(), r.spec.data(), in.data(), 1, 322, &r.flag, &r.kind);
    return r;
  }
  // Gives access to the level, bandwidth and state fields that the exports do not show; null if
  // the engine runs another strategy.
  static neuro::BandWidthExtensionNS* strategy(Engine* e) {
    return dynamic_cast<neuro::BandWidthExtensionNS*>(e->current_algorithm_strategy.get());
  }
  std::string rec_;
  int models_ = 0;
};

// Checks a whole output frame against the reference, and that nothing outside bins 1..320 or in
// the mask was touched.
void expect_output(const Result& r, int w, float scale) {
  std::vector<float> want(642, 0.0f);
  reference_output(w, scale, want);
  EXPECT_EQ(r.flag, -2);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.mask[0], kSentinel);
  EXPECT_EQ(r.spec[0], kSentinel);  // bin 0 is never written
  EXPECT_EQ(r.spec[1], kSentinel);
  EXPECT_EQ(r.spec[642], kSentinel);
  // The tolerance is relative because the silent test works at a scale near 5e-8, where a fixed
  // one would accept anything.
  for (size_t k = 2; k < 642; ++k) ASSERT_NEAR(r.spec[k], want[k], 1e-5f * std::fabs(want[k]) + 1e-30f) << k;
}

TEST_F(BweTest, SilentInputGivesTheSmallestLevelAndZeroFeatures) {
  auto e = engine();
  ASSERT_TRUE(e->ready);
  for (int t = 0; t < 3; ++t) {
    Result r = run(e.get(), std::vector<float>(322, 0.0f), 0.8f, 1.0f, t);
    // With no energy the level is just its additive 1e-7, so the features are 0 / 1e-7 = 0 and not
    // NaN. The output scale becomes 1e-7 * 0.512.
    EXPECT_EQ(strategy(e.get())->level, 1e-7f);
    // No energy anywhere: the bands do not differ, the estimate stays wide.
    expect_output(r, 160, 1e-7f * 0.8f * 0.8f * 0.8f);
  }
  auto infers = irtest::read_recording(rec_);
  // Three calls give three inferences: the first frame already runs the network, with no warm-up.
  ASSERT_EQ(infers.size(), 3u);
  EXPECT_EQ(recorded(infers[2], "feat_in"), std::vector<float>(1600, 0.0f));
  EXPECT_EQ(recorded(infers[2], "mix_mag"), std::vector<float>(800, 0.0f));
}

TEST_F(BweTest, FeaturesAreTheHistoryOverItsLevel) {
  auto e = engine();
  // Five frames fill the history; the two after that check that the oldest ones drop out.
  const int frames = 7;
  std::vector<std::vector<float>> in;
  for (int t = 0; t < frames; ++t) in.push_back(band_frame(t, 0.5f + 0.1f * float(t), 0.3f));
  for (int t = 0; t < frames; ++t) run(e.get(), in[size_t(t)], 1.0f, 1.0f, t);
  auto infers = irtest::read_recording(rec_);
  ASSERT_EQ(infers.size(), size_t(frames));
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    // The five frames, oldest first: re of bins 1..160, then im.
    std::vector<double> hist(1600, 0.0);
    double sum = 0.0;
    for (int f = 0; f < 5; ++f) {
      // Slot 4 is the current frame. At t = 0 the slots 0..3 would be negative frames and stay
      // zero.
      int s = t - 4 + f;
      if (s < 0) continue;
      for (int p = 0; p < 160; ++p) {
        hist[size_t(f * 320 + p)] = in[size_t(s)][size_t(2 * p + 2)];
        hist[size_t(f * 320 + 160 + p)] = in[size_t(s)][size_t(2 * p + 3)];
      }
    }
    for (double v : hist) sum += v * v;
    // Root mean square over 800 complex bins, five frames of 160, empty ones included. At t = 0
    // the sum is 80 * 0.25 + 80 * 0.09 = 27.2, so the level is about 0.184.
    const double level = std::sqrt(sum / 800.0) + 1e-7;
    std::vector<float> feat = recorded(infers[size_t(t)], "feat_in"), mag = recorded(infers[size_t(t)], "mix_mag");
    ASSERT_EQ(feat.size(), 1600u);
    ASSERT_EQ(mag.size(), 800u);
    // A step of 13 does not divide the block length of 160, so the samples fall on different bins
    // in each block.
    for (size_t k = 0; k < 1600; k += 13) ASSERT_NEAR(feat[k], hist[k] / level, 1e-5) << k;
    for (int f = 0; f < 5; ++f)
      for (int p : {0, 79, 159})
        ASSERT_NEAR(mag[size_t(f * 160 + p)], std::hypot(hist[size_t(f * 320 + p)], hist[size_t(f * 320 + 160 + p)]) / level,
                    1e-5);
    // All frames have been run by now, so the strategy's field can only be compared with the last
    // one.
    if (t == frames - 1) {
      EXPECT_NEAR(strategy(e.get())->level, level, 1e-6);
    }
  }
}

TEST_F(BweTest, DelayLinesHandBackFramesTMinus2dAndTMinusDAndTheRecurrentStateReturns) {
  auto e = engine();
  // The longest delay is 2 * 32 = 64 frames, so only frames 64..69 see real data from it; fewer
  // frames would leave it untested.
  const int frames = 70;
  for (int t = 0; t < frames; ++t) run(e.get(), band_frame(t, 1.0f, 1.0f), 1.0f, 1.0f, t);
  auto infers = irtest::read_recording(rec_);
  ASSERT_EQ(infers.size(), size_t(frames));
  // Line `line` (0..11) value j of frame s's output.
  auto produced = [](int s, int line, int j) {
    // Before the first frame the lines hold zeros.
    if (s < 0) return 0.0f;
    int pos = line < 6 ? line * 60 + j : 360 + (line - 6) * 120 + j;
    return tcn_probe(s)[size_t(pos)];
  };
  for (int t = 0; t < frames; ++t) {
    SCOPED_TRACE(t);
    std::vector<float> sel = recorded(infers[size_t(t)], "h_tcn_in");
    ASSERT_EQ(sel.size(), 2160u);
    for (int line = 0; line < 12; ++line) {
      int n = line < 6 ? 60 : 120, d = 1 << (line % 6);
      size_t base = line < 6 ? size_t(line * 120) : size_t(720 + (line - 6) * 240);
      for (int j : {0, n / 2, n - 1}) {
        ASSERT_EQ(sel[base + size_t(2 * j)], produced(t - 2 * d, line, j)) << line << "," << j;
        ASSERT_EQ(sel[base + size_t(2 * j + 1)], produced(t - d, line, j)) << line << "," << j;
      }
    }
    // The recurrent state is expected to count the frames: 0 in the first, 69 in the last.
    EXPECT_EQ(recorded(infers[size_t(t)], "h_gru_in"), std::vector<float>(360, float(t)));
  }
}

TEST_F(BweTest, AnInvalidCheckClearsTheMemoriesButNotTheHistory) {
  using lim = std::numeric_limits<float>;
  struct Case {
    const char* name;
    float check;
    bool clears;
  } cases[] = {{"zero", 0.0f, true},          {"NaN", lim::quiet_NaN(), true},
               {"infinite", lim::infinity(), true}, {"subnormal", lim::denorm_min(), true},
               {"negative normal", -2.5f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recording is removed for each case, so the eight inferences counted below belong to this
    // engine alone.
    std::remove(rec_.c_str());
    auto e = engine();
    for (int t = 0; t < 8; ++t) {
      // The check value goes bad in frame 5 only; its effect is looked for in what frames 6 and 7
      // are fed.
      Result r = run(e.get(), band_frame(t, 1.0f, 1.0f), 1.0f, t == 5 ? c.check : 1.0f, t);
      // The checked frame still gets its output.
      expect_output(r, 160, strategy(e.get())->level);
    }
    auto infers = irtest::read_recording(rec_);
    ASSERT_EQ(infers.size(), 8u);
    std::vector<float> tcn = recorded(infers[6], "h_tcn_in"), gru = recorded(infers[6], "h_gru_in");
    if (c.clears) {
      EXPECT_EQ(tcn, std::vector<float>(2160, 0.0f));
      EXPECT_EQ(gru, std::vector<float>(360, 0.0f));
      // Counting starts again from the cleared state, so frame 7 sees 1, and the shortest line
      // already returns frame 6's value.
      EXPECT_EQ(recorded(infers[7], "h_gru_in"), std::vector<float>(360, 1.0f));
      EXPECT_EQ(recorded(infers[7], "h_tcn_in")[1], tcn_probe(6)[0]);
    } else {
      // A normal negative value leaves the state alone: the count reaches 6 and the line returns
      // frame 5's value.
      EXPECT_EQ(gru, std::vector<float>(360, 6.0f));
      EXPECT_EQ(tcn[1], tcn_probe(5)[0]);
    }
    // The history goes on: frame 2's first value is third oldest at frame 6.
    std::vector<float> feat = recorded(infers[6], "feat_in");
    ASSERT_EQ(feat.size(), 1600u);
    // At frame 6 the history holds frames 2..6, so the first feature comes from frame 2. The level
    // is read after frame 7, but with amplitude 1 and a full history it is 1 for both frames.
    EXPECT_NEAR(feat[0] * strategy(e.get())->level, band_frame(2, 1.0f, 1.0f)[2], 1e-5f);
  }
}

TEST_F(BweTest, NarrowBandInputSwitchesTheEstimateAndMirrorsThePhases) {
  // No energy above bin 80: low - high exceeds 50 dB in the first frame.
  {
    auto e = engine();
    // Bins 61..80 sit at 0 dB and the silent ones above at the 1e-16 floor, -160 dB, so a single
    // frame is enough.
    Result r = run(e.get(), band_frame(0, 1.0f, 0.0f), 1.0f, 1.0f, 0);
    EXPECT_EQ(strategy(e.get())->bandwidth, 80);
    expect_output(r, 80, strategy(e.get())->level);
    // Output bins 80 and 81 share bin 80's phasor, bin 161 takes bin 1's.
    auto phase = [&](int bin) { return std::atan2(r.spec[size_t(2 * bin + 1)], r.spec[size_t(2 * bin)]); };
    EXPECT_NEAR(phase(81), phase(80), 1e-5f);
    EXPECT_NEAR(phase(161), phase(1), 1e-5f);
    // Bin 160 is i = 159, which mirrors to 2 * 80 - 1 - 159 = 0: the falling run ends on the bin
    // where the next one starts.
    EXPECT_NEAR(phase(160), phase(1), 1e-5f);
  }
  // A 40 dB gap: too small at once, so the smoothed gap must stay above
  // 30 dB for 20 frames; a full band then brings it back after 20 more.
  {
    auto e = engine();
    double s_low = 0.0, s_high = 0.0;
    int above = 0, below = 0, expected_switch = -1, expected_back = -1;
    const int narrow_frames = 40;
    for (int t = 0; t < 90; ++t) {
      const bool narrow = t < narrow_frames;
      std::vector<float> in = band_frame(t, 1.0f, narrow ? 0.01f : 1.0f);
      // Reference of the smoothed levels (dB of the mean power of 20 bins).
      auto db = [&](int first) {
        double s = 0.0;
        // Bins 61..80 and 81..100 are compared, one band on each side of the edge at 80.
        for (int k = first; k < first + 20; ++k) s += double(in[size_t(2 * k)]) * in[size_t(2 * k)] +
                                                       double(in[size_t(2 * k + 1)]) * in[size_t(2 * k + 1)];
        return 10.0 * std::log10(s / 20.0 + 1e-16);
      };
      s_low = 0.7 * s_low + 0.3 * db(61);
      // Amplitude 0.01 is -40 dB, so the smoothed gap is 40 * (1 - 0.7^(t + 1)). It first passes
      // 30 at t = 3 with 30.4, and the twentieth frame in a row is t = 22.
      s_high = 0.7 * s_high + 0.3 * db(81);
      if (expected_switch < 0) {
        above = s_low - s_high > 30.0 ? above + 1 : 0;
        if (above == 20) expected_switch = t;
      } else if (expected_back < 0) {
        // At t = 40 the full band cuts the gap to about 28, so the count starts there and reaches
        // 20 at t = 59. A frame on the wrong side sets it back to zero.
        below = s_low - s_high < 30.0 ? below + 1 : 0;
        if (below == 20) expected_back = t;
      }
      run(e.get(), in, 1.0f, 1.0f, t);
      int w = strategy(e.get())->bandwidth;
      if (expected_switch < 0 || t < expected_switch) {
        // The estimate has to change in the very frame that completes the count, not one later.
        ASSERT_EQ(w, 160) << t;
      } else if (expected_back < 0) {
        ASSERT_EQ(w, 80) << t;
      } else {
        ASSERT_EQ(w, t < expected_back ? 80 : 160) << t;
      }
    }
    // Makes sure the reference did switch both ways; otherwise the loop would only have confirmed
    // a constant 160.
    ASSERT_GT(expected_switch, 3);
    ASSERT_LT(expected_switch, narrow_frames);
    ASSERT_GE(expected_back, expected_switch + 20);
  }
}

TEST_F(BweTest, ZeroActivityGivesSilence) {
  auto e = engine();
  for (int t = 0; t < 3; ++t) {
    Result r = run(e.get(), band_frame(t, 1.0f, 1.0f), 0.0f, 1.0f, t);
    // The activity enters as a cube, so zero must give exact zeros, and they must be written over
    // the sentinels.
    for (size_t k = 2; k < 642; ++k) ASSERT_EQ(r.spec[k], 0.0f) << k;
    EXPECT_EQ(r.spec[0], kSentinel);
    EXPECT_EQ(r.spec[642], kSentinel);
  }
}

TEST_F(BweTest, MissingOrShortOutputs) {
  for (const char* port : {"vad_mask", "dn_mag", "phase_out", "mag_out", "h_tcn_out", "h_gru_out", "nan_check"}) {
    SCOPED_TRACE(port);
    // The network is built without the named output. It still loads, but each frame must then give
    // the neutral output: mask 1, spectrum untouched, flag 0, kind 1.
    auto e = engine(bwe_net({port}));
    ASSERT_TRUE(e->ready);
    Result r = run(e.get(), band_frame(0, 1.0f, 1.0f));
    for (float m : r.mask) ASSERT_EQ(m, 1.0f);
    for (float s : r.spec) ASSERT_EQ(s, kSentinel);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(strategy(e.get())->h_gru_in[0], 0.0f);  // nothing was read
  }
  // Outputs read in part need at least that part; whole copies an exact size.
  struct Case {
    const char* port;
    size_t size;
    // input tells which side of the network the port is on, ready whether the engine should accept
    // the model.
    bool input, ready;
  } sizes[] = {{"dn_mag", 69, false, false},     {"dn_mag", 160, false, true},  {"phase_out", 319, false, false},
               {"mag_out", 321, false, true},    {"vad_mask", 2, false, true},   {"h_tcn_out", 1081, false, false},
               {"h_gru_out", 359, false, false}, {"h_tcn_in", 2159, true, false}, {"feat_in", 1601, true, false}};
  // dn_mag is read for 70 magnitudes, so 69 is refused and 160 accepted; phase_out needs 320
  // floats. The state outputs and the inputs are copied whole, so one float too many or too few is
  // refused.
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::string(c.port) + " " + std::to_string(c.size));
    // The model is built around a single port, so its size is what decides the result.
    auto e = engine(tcnntest::one_port_net(c.port, c.size, c.input));
    EXPECT_EQ(e->ready, c.ready);
  }
}

}  // namespace
