// Noise suppression and gain control through the whole engine: a spoken
// sentence at a set level on both microphones, no far end.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_fields.h"
#include "qorvak_voxcore2.h"
#include "scenes.h"
#include "test_root.h"
#include "captured_stdout.h"

namespace {

struct EngineDeleter {
  void operator()(AiotHandle* h) const { qorvak_aiot_free(h); }
};
using EnginePtr = std::unique_ptr<AiotHandle, EngineDeleter>;

EnginePtr make_engine(uint8_t agc) {
  EnginePtr e(qorvak_aiot_init());
  EXPECT_TRUE(e);
  qk::vc2test::set_fields(e.get(), {.agc_en = agc, .eq_en = 0});
  qktest::CaptureStdout();
  qorvak_aiot_config(e.get());
  qktest::GetCapturedStdout();
  return e;
}

// 48 kHz mono signal on both microphones; 16 kHz output, one vector.
std::vector<float> run(AiotHandle* e, const std::vector<float>& x) {
  std::vector<float> mic(960), ref(960, 0.0f), out(160), y;
  for (size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
    for (int n = 0; n < 480; ++n) {
      mic[n] = x[pos + n];
      mic[480 + n] = 0.9f * x[pos + n];
    }
    EXPECT_EQ(qorvak_aiot_test(e, mic.data(), ref.data(), out.data(), nullptr), 1);
    y.insert(y.end(), out.begin(), out.end());
  }
  return y;
}

double rms(const std::vector<float>& x, size_t b, size_t e) {
  double s = 0.0;
  for (size_t i = b; i < e; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(e - b));
}

// x scaled to an RMS of `dbfs` over its non-silent part.
std::vector<float> at_level(std::vector<float> x, double dbfs) {
  double s = 0.0;
  size_t n = 0;
  for (float v : x)
    if (std::fabs(v) > 30.0f) s += double(v) * v, ++n;
  const double g = 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(s / double(n));
  for (float& v : x) v = static_cast<float>(v * g);
  return x;
}

TEST(VoxCore2NsAgc, QuietTalkerIsRaisedWithinTheMaximumGain) {
  qktest::ScopedRoot root;
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  const auto speech = qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", 48000);
  ASSERT_FALSE(speech.empty());
  const auto x = at_level(qktest::fill_to(speech, 5 * 48000, 48000), -35.0);
  auto on = make_engine(1), off = make_engine(0);
  const auto y_on = run(on.get(), x), y_off = run(off.get(), x);
  for (float v : y_on) ASSERT_TRUE(std::isfinite(v));
  // Gain 1 in the first 20 frames: the gain stage only adds its one-hop
  // delay.
  for (size_t i = 160; i < 20 * 160; ++i) ASSERT_NEAR(y_on[i], y_off[i - 160], 0.5f) << i;
  const size_t b = 3 * 16000, end = y_on.size() - 160;
  const double raised = 20 * std::log10(rms(y_on, b + 160, end + 160) / rms(y_off, b, end));
  EXPECT_GT(raised, 6.0);
  EXPECT_LT(raised, 20 * std::log10(6.0) + 0.5);
}

TEST(VoxCore2NsAgc, LoudStepDropsTheGainToItsTargetAtOnce) {
  qktest::ScopedRoot root;
  if (!qktest::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  const auto speech = qktest::spoken("en", "Please send the quarterly report to the whole team by Friday.", 48000);
  ASSERT_FALSE(speech.empty());
  const auto body = qktest::fill_to(speech, 4 * 48000, 48000);
  auto x = at_level(body, -45.0);
  const auto loud = at_level(body, -15.0);
  const size_t step = x.size();
  x.insert(x.end(), loud.begin(), loud.begin() + 48000);
  auto on = make_engine(1), off = make_engine(0);
  const auto y_on = run(on.get(), x), y_off = run(off.get(), x);
  const size_t s16 = step / 3;
  // The gain is the ratio of the two outputs (the gain stage adds one hop).
  auto ratio = [&](size_t b, size_t e) { return rms(y_on, b + 160, e + 160) / rms(y_off, b, e); };
  // Find where the loud talker reaches the output.
  size_t onset = s16;
  while (onset < y_off.size() && rms(y_off, onset, onset + 160) < 300.0) onset += 160;
  ASSERT_LT(onset, s16 + 100 * 160);
  const double before = ratio(s16 - 8000, s16), after = ratio(onset + 160, onset + 5 * 160);
  EXPECT_GT(before, 2.0);
  EXPECT_LT(before, 6.05);  // agc_maxgain
  // A decay of 0.8% per frame would keep it within 5% over these frames.
  EXPECT_LT(after, 0.8 * before);
  EXPECT_GE(after, 0.95);
}

}  // namespace
