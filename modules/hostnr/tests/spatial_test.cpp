// Spatial rendering (110), virtual audio zone (116), bandwidth extension
// (111) and headphone noise isolation (117, 118) inside the module object,
// on generated ZM2 graphs with constant outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "Spatial.h"
#include "log_capture.h"
#include "qk_render_filters.h"
#include "qorvak_fft.h"
#include "strategy_fixture.h"

namespace {

using namespace hostnrtest;
using qk::hostnr::kNnStride;
using C = std::complex<double>;

C unit(C z) { return z / std::sqrt(std::norm(z) + 1e-7); }

// Synthesises what a strategy's post-processing should give for channel
// spectra of `bins_used` bins (zeros above), with an STFT object of its own.
class ReferenceSynthesis {
 public:
  explicit ReferenceSynthesis(const QKCNS& m) : frame_len_(m.frame_len), bins_(m.bins) {
    st_ = qorvak_stft_create();
    qorvak_stft_init(st_, 2 * frame_len_, 1, frame_len_);
    work_.assign(size_t(2 * bins_), 0.0f);
    out_.assign(size_t(frame_len_), 0.0f);
  }
  ~ReferenceSynthesis() { qorvak_stft_release(st_); }
  const std::vector<float>& frame(const float* spectrum, int bins_used, float scale) {
    std::fill(work_.begin(), work_.end(), 0.0f);
    std::copy(spectrum, spectrum + 2 * bins_used, work_.begin());
    int count = 0;
    qorvak_frequency_to_time(st_, work_.data(), bins_, out_.data(), &count);
    for (float& v : out_) v *= scale;
    return out_;
  }

 private:
  StftState* st_ = nullptr;
  int frame_len_, bins_;
  std::vector<float> work_, out_;
};

class SpatialTest : public testing::Test {
 protected:
  qktest::ScopedRoot root_;
  LogCapture log_;
};

// ---- 110 -------------------------------------------------------------------

TEST_F(SpatialTest, SpatialDistanceBits) {
  write_model("sp.raw", constant_model({960, 1600}, {std::vector<float>(640), std::vector<float>(480)}));
  struct Case {
    int mm;
    float bits[4];
  };
  for (const Case& c : {Case{120, {1, 1, 1, 0}}, Case{50, {0, 0, 0, 0}}, Case{85, {0, 1, 1, 1}}}) {
    SCOPED_TRACE(c.mm);
    auto m = make_module(110, "C:\\QorvakModels\\sp.raw", 2, 16000, false,
                         ", \"mic_distance\": " + std::to_string(c.mm));
    feed(*m, 0);
    auto& s = static_cast<qk::hostnr::SpatialAudio2MicStrategy&>(*m->strategy_in_use);
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(s.distance_bits[b], c.bits[b]) << b;
      EXPECT_EQ(s.channel0_cues[10 * 37 + 6 + b], c.bits[b]) << b;
      EXPECT_EQ(s.channel1_cues[10 * 159 + 6 + b], c.bits[b]) << b;
    }
  }
}

TEST_F(SpatialTest, SpatialRenderingThroughTheShippedFilters) {
  const auto rotation = random_values(640, 21), gains = random_values(480, 22, 0, 1);
  write_model("sp.raw", constant_model({960, 1600}, {rotation, gains}));
  auto m = make_module(110, "C:\\QorvakModels\\sp.raw", 2);
  for (int f = 0; f < 5; ++f) feed(*m, f);
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    const float* ta = qk::dsp::kRenderFilters[2 * side];
    const float* tb = qk::dsp::kRenderFilters[2 * side + 1];
    for (int k = 1; k <= 160; ++k) {
      const C y_own = at(view(*m, 2, side), k), y_other = at(view(*m, 2, 1 - side), k);
      const float* r = rotation.data() + 4 * (k - 1);
      const C v = C(r[0], r[2]) / std::sqrt(double(r[0]) * r[0] + double(r[2]) * r[2] + 1e-7);
      const C w = C(r[1], r[3]) / std::sqrt(double(r[1]) * r[1] + double(r[3]) * r[3] + 1e-7);
      const C z = unit(unit(y_own) * v + unit(y_other) * w);
      C s[3];
      for (int j = 0; j < 3; ++j) s[j] = z * std::abs(y_own) * double(gains[size_t(3 * (k - 1) + j)]);
      const C want = at(ta, k - 1) * (1.4142135 * s[0]) + at(tb, k - 1) * (C(0, 0.5) * (s[1] - s[2]));
      const C got = at(m->out_spectra.data() + side * kNnStride, k);
      ASSERT_NEAR(got.real(), want.real(), 1e-5 + 1e-4 * std::abs(want)) << k;
      ASSERT_NEAR(got.imag(), want.imag(), 1e-5 + 1e-4 * std::abs(want)) << k;
    }
  }
  int delay = 5, mode = 5;
  m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(), m->nn_spectra.data(),
                              2, kNnStride, &delay, &mode);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(delay, 0);
}

// Each channel through its own STFT object, bins above 160 empty whatever
// the shared work spectrum held, and the rate factor of the network view.
TEST_F(SpatialTest, SpatialPostProcessingPerChannel) {
  const auto rotation = random_values(640, 31), gains = random_values(480, 32, 0, 1);
  write_model("sp.raw", constant_model({960, 1600}, {rotation, gains}));
  for (const int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    auto m = make_module(110, "C:\\QorvakModels\\sp.raw", 2, rate);
    ReferenceSynthesis ref(*m);
    const int f = m->frame_len;
    float peak = 0.0f;
    for (int n = 0; n < 8; ++n) {
      // Channel 1 silent: its rendering is zero in every bin.
      for (int i = 0; i < f; ++i) {
        m->input_bufs[0][size_t(i)] = 0.3f * std::sin(0.07f * float(n * f + i));
        m->input_bufs[0][size_t(f + i)] = 0.0f;
      }
      m->input_bufs[1] = m->input_bufs[0];
      std::fill(m->work_spectrum.begin(), m->work_spectrum.end(), 5.0f);  // an older strategy's
      m->run();
      const std::vector<float>& want = ref.frame(m->out_spectra.data(), 161, float(rate / 16000));
      for (int i = 0; i < f; ++i) {
        ASSERT_NEAR(m->out_buf[size_t(i)], want[size_t(i)], 1e-4f) << n << " " << i;
        ASSERT_EQ(m->out_buf[size_t(f + i)], 0.0f) << n << " " << i;
        peak = std::max(peak, std::fabs(m->out_buf[size_t(i)]));
      }
    }
    EXPECT_GT(peak, 0.01f);
  }
}

// ---- 116 -------------------------------------------------------------------

TEST_F(SpatialTest, ZoneOutputAndFeatures) {
  const auto gains = random_values(160, 41, 0, 1);
  write_model("zone.raw", constant_model({1, 4000}, {gains}));
  auto m = make_module(116, "C:\\QorvakModels\\zone.raw", 4);
  m->out_spectra[0] = 7.0f;
  for (int f = 0; f < 5; ++f) feed(*m, f);
  auto& s = static_cast<qk::hostnr::VirtualAudioZone3DStrategy&>(*m->strategy_in_use);
  EXPECT_EQ(s.screen_angle, 90.0f);
  EXPECT_EQ(m->out_spectra[0], 7.0f);
  for (int k = 1; k <= 160; ++k) {
    const C want = double(gains[size_t(k - 1)]) * at(view(*m, 2), k);
    ASSERT_NEAR(m->out_spectra[size_t(2 * k)], want.real(), 1e-6) << k;
    ASSERT_NEAR(m->out_spectra[size_t(2 * k + 1)], want.imag(), 1e-6) << k;
  }
  // Bin 33's newest frame: log magnitude, then the four phases.
  const float* rec = s.zone_input + 32 * 25;
  const C x0 = at(view(*m, 0), 33);
  EXPECT_NEAR(rec[4], std::log(std::abs(x0) + 1e-4), 1e-5);
  for (int c = 0; c < 4; ++c) {
    const C x = at(view(*m, 0, c), 33);
    EXPECT_NEAR(rec[5 * (c + 1) + 4], std::atan2(x.imag(), x.real() + 1e-7), 1e-5) << c;
  }
}

TEST_F(SpatialTest, HingeUpdates) {
  write_model("zone.raw", constant_model({1, 4000}, {std::vector<float>(160, 1.0f)}));
  auto m = make_module(116, "C:\\QorvakModels\\zone.raw", 4);
  auto& s = static_cast<qk::hostnr::VirtualAudioZone3DStrategy&>(*m->strategy_in_use);
  RegisteredBuffer cell(1);
  struct Case {
    float value;
    bool with_address;
    float want;
    const char* line;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {89.9f, true, 110.0f, "screen angle [ 89.900002 ] exceeds the limit [90, 130], force to 110"},
      {nan, true, 110.0f, "exceeds the limit [90, 130], force to 110"},
      {90.0f, true, 90.0f, "update the hinge to [ 90.000000 ]"},
      {130.0f, true, 130.0f, "update the hinge to [ 130.000000 ]"},
      {131.0f, true, 110.0f, "screen angle [ 131.000000 ] exceeds the limit"},
      {120.0f, true, 120.0f, "update the hinge to [ 120.000000 ]"},
      // No address: the kept angle is checked again.
      {0.0f, false, 120.0f, "update the hinge to [ 120.000000 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << (c.with_address ? "" : " without address"));
    feed(*m, 0);
    ASSERT_EQ(s.zone_gains[0], 1.0f);
    log_.clear();
    cell.data()[0] = c.value;
    const uint64_t addr = c.with_address ? cell.address() : 0;
    m->update_param(("{\"qorvak_hostnr\": {\"current_model_type\": 116, \"hinge_addr\": " +
                     std::to_string(addr) + "}}").c_str());
    EXPECT_EQ(s.screen_angle, c.want);
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
    EXPECT_EQ(s.zone_gains[0], 0.0f);  // the network restarted
  }
}

// ---- 111 -------------------------------------------------------------------

TEST_F(SpatialTest, BandwidthExtensionNeedsFullBandBins) {
  write_model("bw.raw", constant_model({1600}, {std::vector<float>(320), std::vector<float>(160), {1}}));
  write_model("bw2.raw", constant_model({960}, {std::vector<float>(320)}));
  auto m = make_module(111, "C:\\QorvakModels\\bw.raw", 1, 16000);
  EXPECT_EQ(m->strategy_in_use, nullptr);
  EXPECT_TRUE(log_.has("model type 111 needs at least 321 bins, the module has 161"));
  auto wide = make_module(111, "C:\\QorvakModels\\bw.raw", 1, 32000);
  EXPECT_NE(wide->strategy_in_use, nullptr);
}

TEST_F(SpatialTest, BandwidthExtensionMirrorsTheLowBandPhases) {
  const auto ns_spectrum = random_values(320, 51), mask = random_values(160, 52, 0, 1),
             bwe = random_values(320, 53, 0, 2);
  const float level = 0.9f;
  write_model("bw.raw", constant_model({1600}, {ns_spectrum, mask, {level}}));
  write_model("bw2.raw", constant_model({960}, {bwe}));
  struct Case {
    int rate, cutoff;
  };
  for (const Case c : {Case{32000, 80}, Case{48000, 80}, Case{32000, 160}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " cutoff " << c.cutoff);
    auto m = make_module(111, "C:\\QorvakModels\\bw.raw", 2, c.rate);
    auto& s = static_cast<qk::hostnr::BandwidthExtensionStrategy&>(*m->strategy_in_use);
    ReferenceSynthesis ref(*m);
    std::vector<std::vector<float>> frames;
    for (int n = 0; n < 7; ++n) {
      // Every frame keeps the detector where the case wants it.
      s.detector.cutoff = c.cutoff;
      s.detector.count = 0;
      s.detector.low_level = c.cutoff == 80 ? 0.0f : -100.0f;
      s.detector.high_level = c.cutoff == 80 ? -100.0f : 0.0f;
      std::fill(m->work_spectrum.begin(), m->work_spectrum.end(), 5.0f);
      feed(*m, n);
      frames.emplace_back(m->nn_spectra.begin(), m->nn_spectra.begin() + kNnStride);
      const std::vector<float>& want = ref.frame(m->out_spectra.data(), 321, float(c.rate / 16000));
      for (int i = 0; i < m->frame_len; ++i) {
        ASSERT_NEAR(m->out_buf[size_t(i)], want[size_t(i)], 1e-4f) << n << " " << i;
        ASSERT_EQ(m->out_buf[size_t(m->frame_len + i)], m->out_buf[size_t(i)]);
      }
    }
    ASSERT_EQ(s.cutoff_bin, c.cutoff);
    double power = 0.0;
    for (size_t f = frames.size() - 5; f < frames.size(); ++f)
      for (int k = 1; k <= 160; ++k) power += std::norm(at(frames[f].data(), k));
    const double rms = std::sqrt(power / 800.0) + 1e-7;
    const double h = double(level) * level * level;
    const int u = c.cutoff;
    for (int i = 0; i < 320; ++i) {
      const int j = i < u ? i : i < 2 * u ? 2 * u - 1 - i : i < 3 * u ? i - 2 * u : 4 * u - 1 - i;
      const C p = at(ns_spectrum.data(), j) / (std::abs(at(ns_spectrum.data(), j)) + 1e-7);
      const double middle = std::abs(at(frames[frames.size() - 3].data(), i + 1 > 160 ? 1 : i + 1)) / rms;
      const double mag = i < 70 ? mask[size_t(i)] * middle : bwe[size_t(i)];
      const C want = p * mag * rms * h;
      const C got = at(m->out_spectra.data(), i + 1);
      ASSERT_NEAR(got.real(), want.real(), 1e-5 + 1e-4 * std::abs(want)) << i;
      ASSERT_NEAR(got.imag(), want.imag(), 1e-5 + 1e-4 * std::abs(want)) << i;
    }
  }
}

// ---- 117, 118 ----------------------------------------------------------------

TEST_F(SpatialTest, HeadphoneIsolationFeaturesAndMask) {
  const auto gains = random_values(161, 61, 0, 1);
  write_model("hp.raw", constant_model({960}, {gains}));
  write_model("hpl.raw", constant_model({1600}, {gains}));
  {
    // Silence: every log magnitude is ln(1e-4).
    auto m = make_module(118, "C:\\QorvakModels\\hpl.raw", 2);
    m->run();
    const auto& s = static_cast<qk::hostnr::HeadphoneReusePCmicNoiseIsolation&>(*m->strategy_in_use);
    for (int k = 0; k < 160; ++k) {
      ASSERT_FLOAT_EQ(s.log_magnitude_input[10 * k + 8], std::log(1e-4f)) << k;
      ASSERT_FLOAT_EQ(s.log_magnitude_input[10 * k + 9], std::log(1e-4f)) << k;
    }
    EXPECT_NEAR(std::log(1e-4), -9.21, 0.01);
  }
  auto m = make_module(117, "C:\\QorvakModels\\hp.raw", 2);
  for (int f = 0; f < 3; ++f) feed(*m, f);
  const auto& s = static_cast<qk::hostnr::HeadphoneReusePCmicNoiseIsolation&>(*m->strategy_in_use);
  for (int back = 0; back < 3; ++back)
    for (int c = 0; c < 2; ++c) {
      const C x = at(view(*m, back, c), 12);
      EXPECT_NEAR(s.magnitude_input[11 * 6 + (2 - back) * 2 + c], std::sqrt(std::norm(x) + 1e-8), 1e-6);
    }
  int delay = 5, mode = 5;
  m->strategy_in_use->process(*m, m->gain_mask.data(), m->out_spectra.data(), m->nn_spectra.data(),
                              2, kNnStride, &delay, &mode);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(delay, -2);
  for (int k = 0; k < 161; ++k) ASSERT_EQ(m->gain_mask[size_t(k)], gains[size_t(k)]);
}

TEST_F(SpatialTest, MissingModelsPassTheInput) {
  // 110 and 111 post-process on their own: without networks the frame
  // passes as it came.
  struct Case {
    int type, mics, rate;
  };
  for (const Case c : {Case{110, 2, 16000}, Case{111, 1, 32000}, Case{116, 4, 16000},
                       Case{117, 2, 16000}}) {
    SCOPED_TRACE(c.type);
    auto m = make_module(c.type, "C:\\QorvakModels\\none.raw", c.mics, c.rate);
    ASSERT_NE(m->strategy_in_use, nullptr);
    const int f = m->frame_len;
    std::vector<float> x, y;
    for (int n = 0; n < 8; ++n) {
      for (int i = 0; i < f; ++i)
        for (int ch = 0; ch < c.mics; ++ch)
          m->input_bufs[0][size_t(ch * f + i)] = 0.2f * std::sin(0.03f * float(n * f + i));
      m->input_bufs[1] = m->input_bufs[0];
      m->run();
      x.insert(x.end(), m->input_bufs[0].begin(), m->input_bufs[0].begin() + f);
      y.insert(y.end(), m->out_buf.begin(), m->out_buf.begin() + f);
    }
    float worst = 0.0f;
    for (size_t i = size_t(3 * f); i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i - size_t(f)]));
    EXPECT_LT(worst, 5e-3f);
  }
}

}  // namespace
