// Microphone calibration: the gain of microphone 1 settles to the noise
// level ratio of the two microphones, capped, and freezes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "MicCalibration.h"
#include "platform/paths.h"
#include "test_root.h"

namespace {

using qk::echoguard::MicCalibration;
constexpr int kFrame = 480;

// Two independent stationary noises; channel 1 at level1 / level0 of
// channel 0.
struct NoisePair {
  NoisePair(float level0, float level1, unsigned seed) : rng(seed), n0(0, level0), n1(0, level1) {}
  void next(std::vector<float>& frame) {
    frame.resize(2 * kFrame);
    for (int i = 0; i < kFrame; ++i) {
      frame[size_t(i)] = n0(rng);
      frame[size_t(kFrame + i)] = n1(rng);
    }
  }
  std::mt19937 rng;
  std::normal_distribution<float> n0, n1;
};

struct Trace {
  std::vector<float> gain;  // applied to channel 1, per frame
  std::vector<long long> calc_count;
};

Trace run_calibration(MicCalibration& cal, NoisePair& noise, int frames) {
  Trace t;
  std::vector<float> in, out(2 * kFrame);
  for (int f = 0; f < frames; ++f) {
    noise.next(in);
    cal.process(in.data(), out.data());
    for (int i = 0; i < kFrame; ++i)
      if (out[size_t(i)] != in[size_t(i)]) ADD_FAILURE() << "channel 0 changed at frame " << f;
    t.gain.push_back(out[kFrame + 7] / in[kFrame + 7]);
    t.calc_count.push_back(cal.state().calc_count);
  }
  return t;
}

// Level ratio 2: attenuated by 20 dB until 500 frames are accumulated, which
// cannot start before 500 noise frames of channel 1 were seen; then the gain
// is the ratio, and after 2000 accumulated frames it no longer moves.
TEST(MicCalibration, GainSettlesToLevelRatioThenFreezes) {
  qktest::ScopedRoot root;
  MicCalibration cal(48000);
  NoisePair noise(0.02f, 0.01f, 1);
  Trace t = run_calibration(cal, noise, 2700);

  int first_accumulated = -1;
  for (int f = 0; f < 2700; ++f)
    if (t.calc_count[size_t(f)] > 0) {
      first_accumulated = f;
      break;
    }
  ASSERT_GE(first_accumulated, 499);
  for (int f = 0; f < 2700; ++f)
    if (t.calc_count[size_t(f)] <= 500) {
      ASSERT_NEAR(t.gain[size_t(f)], 0.1f, 1e-6) << f;
    }
  ASSERT_EQ(t.calc_count.back(), 2000);
  const float settled = t.gain[size_t(first_accumulated + 600)];
  EXPECT_NEAR(settled, 2.0f, 0.2f);
  // Frozen: the last 100 frames apply one gain.
  for (int f = 2600; f < 2700; ++f) EXPECT_EQ(t.gain[size_t(f)], t.gain.back());
  EXPECT_NEAR(t.gain.back(), 2.0f, 0.2f);
}

TEST(MicCalibration, GainIsCappedAtTen) {
  MicCalibration cal(48000);
  NoisePair noise(0.2f, 0.01f, 2);
  Trace t = run_calibration(cal, noise, 1300);
  ASSERT_GT(t.calc_count.back(), 500);
  EXPECT_FLOAT_EQ(t.gain.back(), 10.0f);
}

// Silence never counts as noise: channel 1 stays attenuated.
TEST(MicCalibration, SilenceNeverAccumulates) {
  MicCalibration cal(48000);
  NoisePair noise(0.0f, 0.0f, 3);
  Trace t = run_calibration(cal, noise, 700);
  EXPECT_EQ(t.calc_count.back(), 0);
  EXPECT_FLOAT_EQ(cal.state().gain, 1.0f);
}

// The raw audio files are written only when asked for (the module's dump
// switch), two interleaved channels per frame.
TEST(MicCalibration, DumpFilesOnlyWhenEnabled) {
  qktest::ScopedRoot root;
  const std::string dir = platform::native_path("C:/QorvakTest");
  ASSERT_TRUE(platform::make_dirs(dir));
  NoisePair noise(0.01f, 0.01f, 4);
  {
    MicCalibration quiet(48000, false);
    run_calibration(quiet, noise, 3);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/Cali_Input.pcm"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Cali_Output.pcm"));
  {
    MicCalibration dumping(48000, true);
    run_calibration(dumping, noise, 3);
  }
  EXPECT_EQ(std::filesystem::file_size(dir + "/Cali_Input.pcm"), 3u * 2 * kFrame * 4);
  EXPECT_EQ(std::filesystem::file_size(dir + "/Cali_Output.pcm"), 3u * 2 * kFrame * 4);
}

}  // namespace
