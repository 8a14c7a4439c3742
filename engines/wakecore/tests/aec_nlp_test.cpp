#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

}  // namespace
}  // namespace qk::waketest
