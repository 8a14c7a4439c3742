#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "wake_fixture.h"
#include "wake_scene.h"

namespace qk::waketest {
namespace {

struct AecNlpDeleter {
  void operator()(AecNlpState* p) const { aecNlp_free(p); }
};
using AecNlpPtr = std::unique_ptr<AecNlpState, AecNlpDeleter>;

using WakeSecondPathTest = WakeEngineTest;

// A click on each microphone with the far end silent comes out no later
// than the block assembly's 48 samples plus one analysis hop.
TEST_F(WakeSecondPathTest, CancellerLatencyStaysWithinTheBlockBound) {
  AecNlpPtr aec(aecNlp_create());
  ASSERT_TRUE(aec);
  const int frames = 6, n = frames * kFrame, click = 2 * kFrame + 37;
  std::vector<float> out[2] = {std::vector<float>(n), std::vector<float>(n)};
  float mic[320], ref[320] = {}, o[320];
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < kFrame; ++i) {
      const int t = f * kFrame + i;
      mic[i] = t == click ? 20000.0f : 0.0f;
      mic[kFrame + i] = t == click + 5 ? -20000.0f : 0.0f;
    }
    ASSERT_EQ(aecNlp_process(aec.get(), ref, mic, o, 0), 1);
    for (int m = 0; m < 2; ++m) std::copy_n(o + m * kFrame, kFrame, out[m].begin() + f * kFrame);
  }
  for (int m = 0; m < 2; ++m) {
    int peak = 0;
    for (int t = 1; t < n; ++t)
      if (std::fabs(out[m][t]) > std::fabs(out[m][peak])) peak = t;
    const int lag = peak - (click + 5 * m);
    EXPECT_GE(lag, 0) << m;
    EXPECT_LE(lag, qk::wake::kAecNlpDelay + kFrame) << m;
    EXPECT_GT(std::fabs(out[m][peak]), 1000.0f) << m;
  }
}

// A frame of the wrong length is refused and changes nothing.
TEST_F(WakeSecondPathTest, WrongLengthIsRefused) {
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  std::vector<float> in(641, 0.1f), out(160, 7.0f);
  for (int len : {639, 641}) {
    EXPECT_EQ(qorvak_aiot_process(e.get(), in.data(), len, out.data(), 0), 0);
    EXPECT_EQ(count(take_log(), "input len must be 4 * 160 ! (" + std::to_string(len) + ")"), 1);
  }
  for (float v : out) EXPECT_EQ(v, 7.0f);
}

// The two-reference scene through the second path (interleaved input):
// the echo-only stretch drops by 10 dB once the filters have converged.
TEST_F(WakeSecondPathTest, SceneEchoDrops) {
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  const WakeScene scene = make_wake_scene(0.8f);
  ASSERT_TRUE(scene.ok());
  EnginePtr e = make_engine();
  ASSERT_TRUE(e);
  e->agc_en = 0;  // levels are compared without the gain control
  qorvak_aiot_config(e.get());
  std::vector<float> out(scene.samples());
  float planar[640], in[640];
  for (int f = 0; f < kFrames; ++f) {
    scene.frame(f, planar);
    for (int i = 0; i < kFrame; ++i)
      for (int c = 0; c < 4; ++c) in[4 * i + c] = planar[c * kFrame + i];
    ASSERT_EQ(qorvak_aiot_process(e.get(), in, 640, out.data() + f * kFrame, 1), 1);
  }
  const size_t b = 200 * kFrame, end = kNearStartFrame * kFrame, lag = 48 + 2 * kFrame;
  const double erle = level_db(scene.mic[0], b, end) - level_db(out, b + lag, end + lag);
  EXPECT_GE(erle, 10.0);
  std::printf("second path: echo drop %.1f dB\n", erle);
}

// Two white-noise references echoed into both microphones over short
// paths, with a little microphone noise; a near-end burst (louder than the
// echo) from frame `burst_from` to `burst_to`. 16-bit scale, planar.
class NoiseEcho {
 public:
  NoiseEcho(int burst_from = -1, int burst_to = -1) : from_(burst_from), to_(burst_to) {}
  void frame(float* ref, float* mic) {
    for (int i = 0; i < kFrame; ++i) {
      for (int k = 0; k < 2; ++k) {
        hist_[k][(at_ + i) % kHist] = 3000.0f * noise();
        ref[k * kFrame + i] = hist_[k][(at_ + i) % kHist];
      }
      const bool burst = frame_ >= from_ && frame_ < to_;
      const float near0 = burst ? 6000.0f * noise() : 0.0f, near1 = burst ? 5000.0f * noise() : 0.0f;
      mic[i] = 0.6f * past(0, i, 17) + 0.4f * past(1, i, 29) + 0.3f * past(0, i, 40) + 30.0f * noise() + near0;
      mic[kFrame + i] = 0.5f * past(0, i, 23) + 0.5f * past(1, i, 21) - 0.2f * past(1, i, 44) + 30.0f * noise() + near1;
    }
    at_ += kFrame;
    ++frame_;
  }

 private:
  static constexpr int kHist = 256;
  float past(int k, int i, int lag) const { return hist_[k][(at_ + i - lag + kHist) % kHist]; }
  float noise() {
    seed_ = seed_ * 1664525u + 1013904223u;
    return static_cast<float>(seed_ >> 8) / 8388608.0f - 1.0f;
  }
  int from_, to_;
  int at_ = 0, frame_ = 0;
  uint32_t seed_ = 12345u;
  float hist_[2][kHist] = {};
};

bool weights_zero(const AecNlpState* st, int m) {
  for (int j = 0; j < qk::wake::kAecNlpPartitions; ++j)
    for (int k = 0; k < 2; ++k) {
      const float* w = qk::echo::mdf_background(st->filter[m], 0, k, j);
      const float* f = qk::echo::mdf_foreground(st->filter[m], 0, k, j);
      for (int i = 0; i < 2 * qk::wake::kAecNlpBlock; ++i)
        if (w[i] != 0.0f || f[i] != 0.0f) return false;
    }
  return true;
}

// Both weight sets of microphone m scaled: the echo estimate turns into a
// loud echo of its own.
void spoil_weights(AecNlpState* st, int m, float by) {
  for (int j = 0; j < qk::wake::kAecNlpPartitions; ++j)
    for (int k = 0; k < 2; ++k) {
      float* w = qk::echo::mdf_background_mut(st->filter[m], 0, k, j);
      float* f = qk::echo::mdf_foreground_mut(st->filter[m], 0, k, j);
      for (int i = 0; i < 2 * qk::wake::kAecNlpBlock; ++i) w[i] *= by, f[i] *= by;
    }
}

double power(const float* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s / n;
}

// A filter whose output grows louder than its microphone is cleared within
// two frames; the other microphone's filter keeps its weights, and the
// cleared one converges again without being cleared twice.
TEST_F(WakeSecondPathTest, DivergedFilterIsClearedAlone) {
  AecNlpPtr aec(aecNlp_create());
  ASSERT_TRUE(aec);
  NoiseEcho scene;
  float ref[320], mic[320], out[320];
  for (int f = 0; f < 150; ++f) {
    scene.frame(ref, mic);
    aecNlp_process(aec.get(), ref, mic, out, 0);
  }
  ASSERT_EQ(aec->clears[0], 0u);
  ASSERT_EQ(aec->clears[1], 0u);
  ASSERT_FALSE(weights_zero(aec.get(), 0));
  EXPECT_LT(power(out, kFrame), 0.1 * power(mic, kFrame));  // converged

  spoil_weights(aec.get(), 0, -20.0f);
  int frames = 0;
  while (aec->clears[0] == 0 && frames < 2) {
    scene.frame(ref, mic);
    aecNlp_process(aec.get(), ref, mic, out, 0);
    ++frames;
  }
  EXPECT_EQ(aec->clears[0], 1u) << frames;
  EXPECT_TRUE(weights_zero(aec.get(), 0));
  EXPECT_EQ(aec->clears[1], 0u);
  EXPECT_FALSE(weights_zero(aec.get(), 1));

  for (int f = 0; f < 150; ++f) {
    scene.frame(ref, mic);
    aecNlp_process(aec.get(), ref, mic, out, 0);
  }
  EXPECT_EQ(aec->clears[0], 1u);
  EXPECT_LT(power(out, kFrame), 0.1 * power(mic, kFrame));
  EXPECT_EQ(take_log().find("ifft error"), std::string::npos);
}

// Weights that are not numbers: the echo estimate is reported under "Yfb",
// the filter goes back to its start values and the output stays finite.
TEST_F(WakeSecondPathTest, NanWeightsAreReportedAndCleared) {
  AecNlpPtr aec(aecNlp_create());
  ASSERT_TRUE(aec);
  NoiseEcho scene;
  float ref[320], mic[320], out[320];
  for (int f = 0; f < 20; ++f) {
    scene.frame(ref, mic);
    aecNlp_process(aec.get(), ref, mic, out, 0);
  }
  take_log();
  qk::echo::mdf_background_mut(aec->filter[1], 0, 1, 0)[5] = std::nanf("");
  scene.frame(ref, mic);
  aecNlp_process(aec.get(), ref, mic, out, 0);
  const std::string log = take_log();
  EXPECT_GE(count(log, "ifft error: Yfb"), 1) << log;
  EXPECT_TRUE(weights_zero(aec.get(), 1));
  EXPECT_FALSE(weights_zero(aec.get(), 0));
  for (int f = 0; f < 3; ++f) {
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    scene.frame(ref, mic);
    aecNlp_process(aec.get(), ref, mic, out, 0);
  }
  EXPECT_EQ(count(take_log(), "ifft error: Yfb"), 0);
}

// Working filters are never cleared: echo alone, echo under a louder near
// end and the near end alone, on noise and on speech.
TEST_F(WakeSecondPathTest, WorkingFiltersAreNotCleared) {
  {
    SCOPED_TRACE("noise echo with a near-end burst");
    AecNlpPtr aec(aecNlp_create());
    ASSERT_TRUE(aec);
    NoiseEcho scene(200, 300);
    float ref[320], mic[320], out[320];
    for (int f = 0; f < 400; ++f) {
      scene.frame(ref, mic);
      aecNlp_process(aec.get(), ref, mic, out, 0);
    }
    EXPECT_EQ(aec->clears[0], 0u);
    EXPECT_EQ(aec->clears[1], 0u);
  }
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox needed";
  {
    SCOPED_TRACE("speech from two loudspeakers, a near talker, noise");
    const WakeScene scene = make_wake_scene(0.8f);
    ASSERT_TRUE(scene.ok());
    AecNlpPtr aec(aecNlp_create());
    ASSERT_TRUE(aec);
    float planar[640], out[320];
    for (int f = 0; f < kFrames; ++f) {
      scene.frame(f, planar);
      for (float& v : planar) v *= 32768.0f;
      aecNlp_process(aec.get(), planar + 2 * kFrame, planar, out, 0);
    }
    EXPECT_EQ(aec->clears[0], 0u);
    EXPECT_EQ(aec->clears[1], 0u);
  }
}

}  // namespace
}  // namespace qk::waketest
