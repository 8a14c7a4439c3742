// The four-microphone monitor strategy (mode 47) through the exports: the
// masked spectrum two frames back, the features with microphone 2 split at
// index 12, and the frames of a network whose health value goes wrong.
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "neuro_test_util.h"
#include "port_nets.h"

using namespace neurotest;

namespace {

constexpr float kSentinel = -7.0f;
using Cf = std::complex<float>;

float sample(int t, int c, int k) { return 0.6f * std::sin(0.41f * float(t) + 0.17f * float(k) + 0.9f * float(c)); }

// Four microphones at 322-float spacing; `silent` (0..3, or -1) is zero.
std::vector<float> frame(int t, int silent = -1, float mic2_scale = 1.0f) {
  std::vector<float> v(4 * 322 + 50, 66.0f);
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 322; ++k)
      v[size_t(c * 322 + k)] = c == silent ? 0.0f : sample(t, c, k) * (c == 2 ? mic2_scale : 1.0f);
  return v;
}

Cf bin(const std::vector<float>& in, int mic, int b) {
  return {in[size_t(mic * 322 + 2 * b)], in[size_t(mic * 322 + 2 * b + 1)]};
}

Cf normalized(Cf z) { return z / std::sqrt(z.real() * z.real() + z.imag() * z.imag() + 1e-7f); }

using Out = ProcessOut;

// The stride the caller claims is ignored.
Out run(Engine* e, const std::vector<float>& in) { return call_process(e, in, 4, 777, 400); }

void set_probe(Engine* e, float value) {
  for (const auto& port : e->get_input_ports())
    if (port.get_any_name() == "probe") e->get_infer_request().get_tensor(port).data<float>()[0] = value;
}

class MonitorTest : public NeuroTest {};

// Bin 0 is 0; the first two frames are zero; then microphone 0 of the frame
// two calls back times the complex mask. Only spec_out[0 .. 321] is written.
TEST_F(MonitorTest, MasksMicrophoneZeroTwoFramesBack) {
  auto e = make_engine(model(portnets::monitor_net()), 47);
  ASSERT_TRUE(e->ready);
  set_probe(e.get(), 1.0f);
  const auto m = portnets::monitor_mask();
  for (int t = 0; t < 5; ++t) {
    SCOPED_TRACE(t);
    Out o = run(e.get(), frame(t));
    EXPECT_EQ(o.flag, -2);
    EXPECT_EQ(o.kind, 2);
    EXPECT_EQ(o.spec[0], 0.0f);
    EXPECT_EQ(o.spec[1], 0.0f);
    EXPECT_TRUE(std::all_of(o.spec.begin() + 322, o.spec.end(), [](float v) { return v == kSentinel; }));
    EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](float v) { return v == kSentinel; }));
    for (int b = 1; b <= 160; ++b) {
      Cf want = 0.0f;
      if (t >= 2) want = bin(frame(t - 2), 0, b) * Cf(m[size_t(b - 1)], m[size_t(160 + b - 1)]);
      ASSERT_NEAR(o.spec[size_t(2 * b)], want.real(), 1e-6) << b;
      ASSERT_NEAR(o.spec[size_t(2 * b + 1)], want.imag(), 1e-6) << b;
    }
  }
}

// Features of frame t in the newest slot, zero frames before the first;
// microphone 2 reaches "mag_feat" in bins 13..160 and "phase_feat" in bins
// 1..12 only; a silent microphone 1 or 2 gives zero cross spectra.
TEST_F(MonitorTest, FeaturesAndTheSplitAtTwelve) {
  struct Case {
    int silent;
    float mic2_scale;
  };
  const Case cases[] = {{-1, 1.0f}, {-1, 3.0f}, {1, 1.0f}, {2, 1.0f}};
  std::vector<std::vector<float>> mags, phases;  // newest frame of the third infer, per case
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "silent " << c.silent << " scale " << c.mic2_scale);
    std::string rec = record();
    auto e = make_engine(model(portnets::monitor_net()), 47);
    set_probe(e.get(), 1.0f);
    for (int t = 0; t < 3; ++t) run(e.get(), frame(t, c.silent, c.mic2_scale));
    auto infers = irtest::read_recording(rec);
    ASSERT_EQ(infers.size(), 3u);
    auto mag = recorded(infers[2], "mag_feat");
    auto ph = recorded(infers[2], "phase_feat");
    ASSERT_EQ(mag.size(), 1600u);
    ASSERT_EQ(ph.size(), 1920u);
    // Five magnitude frames and three phase frames, oldest first.
    for (int j = 0; j < 320; ++j) ASSERT_EQ(mag[size_t(j)], 0.0f);
    for (int j = 0; j < 320; ++j) ASSERT_EQ(mag[size_t(320 + j)], 0.0f);
    auto in = frame(2, c.silent, c.mic2_scale);
    const float* newest_mag = mag.data() + 4 * 320;
    const float* newest_ph = ph.data() + 2 * 640;
    for (int j = 0; j < 160; ++j) {
      const int b = j + 1;
      ASSERT_NEAR(newest_mag[j], std::abs(bin(in, 0, b)), 1e-6);
      ASSERT_NEAR(newest_mag[160 + j], j >= 12 ? std::abs(bin(in, 2, b)) : 0.0f, 1e-6) << j;
      const Cf c01 = normalized(bin(in, 0, b) * std::conj(bin(in, 1, b)));
      const Cf c02 = normalized(bin(in, 0, b) * std::conj(bin(in, 2, b)));
      ASSERT_NEAR(newest_ph[j], c01.real(), 1e-5);
      ASSERT_NEAR(newest_ph[160 + j], c01.imag(), 1e-5);
      ASSERT_NEAR(newest_ph[320 + j], j < 12 ? c02.real() : 0.0f, 1e-5) << j;
      ASSERT_NEAR(newest_ph[480 + j], j < 12 ? c02.imag() : 0.0f, 1e-5) << j;
      if (c.silent == 1) {
        ASSERT_EQ(newest_ph[j], 0.0f);
        ASSERT_EQ(newest_ph[160 + j], 0.0f);
      }
      if (c.silent == 2) {
        ASSERT_EQ(newest_ph[320 + j], 0.0f);
        ASSERT_EQ(newest_ph[480 + j], 0.0f);
      }
    }
    // Frame 1 sits one slot below the newest.
    auto in1 = frame(1, c.silent, c.mic2_scale);
    ASSERT_NEAR(mag[3 * 320 + 5], std::abs(bin(in1, 0, 6)), 1e-6);
    mags.push_back(std::vector<float>(newest_mag, newest_mag + 320));
    phases.push_back(std::vector<float>(newest_ph, newest_ph + 640));
  }
  // A louder microphone 2 changes only magnitude bins 13..160 (its phase is
  // unchanged, so the phase features stay the same).
  for (int j = 0; j < 320; ++j) EXPECT_EQ(mags[0][size_t(j)] != mags[1][size_t(j)], j >= 160 + 12) << j;
  for (int j = 0; j < 640; ++j) EXPECT_NEAR(phases[0][size_t(j)], phases[1][size_t(j)], 1e-5) << j;
}

// A health value that is not a normal number gives the neutral output (a
// mask of ones, never a stale one), spec_out untouched; the histories keep
// that frame, so the following frames render as before.
TEST_F(MonitorTest, BadHealthValueGivesTheNeutralOutput) {
  const float bad[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                       -std::numeric_limits<float>::infinity()};
  const auto m = portnets::monitor_mask();
  for (float b : bad) {
    SCOPED_TRACE(b);
    auto e = make_engine(model(portnets::monitor_net()), 47);
    for (int t = 0; t < 6; ++t) {
      set_probe(e.get(), t == 3 ? b : 1.0f);
      Out o = run(e.get(), frame(t));
      if (t == 3) {
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.kind, 1);
        EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
        EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == kSentinel; }));
        continue;
      }
      EXPECT_EQ(o.flag, -2);
      if (t == 5) {
        const Cf want = bin(frame(3), 0, 7) * Cf(m[6], m[166]);
        EXPECT_NEAR(o.spec[14], want.real(), 1e-6);
        EXPECT_NEAR(o.spec[15], want.imag(), 1e-6);
      }
    }
  }
}

TEST_F(MonitorTest, MissingMaskGivesNeutralFrames) {
  auto e = make_engine(model(portnets::monitor_net({"mask_out"})), 47);
  EXPECT_FALSE(e->ready);
  Out o = run(e.get(), frame(0));
  EXPECT_EQ(o.flag, 0);
  EXPECT_EQ(o.kind, 1);
  EXPECT_EQ(o.mask, std::vector<float>(161, 1.0f));
  EXPECT_TRUE(std::all_of(o.spec.begin(), o.spec.end(), [](float v) { return v == kSentinel; }));
}

}  // namespace
