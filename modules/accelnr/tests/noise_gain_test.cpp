// Noise-dependent speaker gain: weights, gate, estimator, rounding and the
// writes into the capture engine's float.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "NoiseGain.h"
#include "QKGNA.h"
#include "accelnr_test_util.h"
#include "registered_buffer.h"

namespace {

using namespace accelnrtest;
using namespace qk::accelnr;

TEST(NoiseGainWeights, MatchTheAWeightingSamples) {
  const struct {
    int k;
    float w;
  } samples[] = {{0, 0.0f},        {1, 0.030651f},   {2, 0.110396f},   {20, 1.004531f}, {47, 1.157531f},
                 {80, 1.060575f},  {120, 0.623089f}, {159, 0.000695f}, {160, 0.0f}};
  for (const auto& s : samples) EXPECT_NEAR(kAWeights[s.k], s.w, 1e-5f) << s.k;
  // Bin 47 has to hold the largest weight of the table, and the next test relies on that when it
  // calls it the heaviest bin.
  for (int k = 0; k < kWeightBins; ++k) EXPECT_LE(kAWeights[k], kAWeights[47]) << k;
}

TEST(NoiseGainWeights, WeightedLevel) {
  // Bins are stored as pairs of real and imaginary part, so 161 bins take 322 floats and bin k
  // starts at index 2 * k.
  std::vector<float> x(322, 0.0f);
  x[2 * 47] = 3.0f;
  x[2 * 47 + 1] = 4.0f;  // |X| = 5 at the heaviest bin
  double wsum = 0.0;
  for (int k = 0; k < 161; ++k) wsum += double(kAWeights[k]) * kAWeights[k];
  // The level is the square root of the sum of w² * |X|² divided by the bin count times the sum of
  // w². With a single bin set, the numerator is 25 * w[47]².
  EXPECT_NEAR(weighted_spectrum_rms(x.data(), 161), std::sqrt(25.0 * kAWeights[47] * kAWeights[47] / (161 * wsum)), 1e-6);
  // A bin count of zero gives level 0 instead of a division by zero.
  EXPECT_EQ(weighted_spectrum_rms(x.data(), 0), 0.0f);
}

TEST(NoiseGainGate, WindowFillsThenComparesTheMeanLevel) {
  struct Case {
    const char* name;
    float amplitude;
    int want_after;  // result once the window is full
  } cases[] = {{"silence is -70 dB", 0.0f, 0}, {"15 dB or more stops the step", 10.0f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the threshold in dB, the window length in frames and a floor for the
    // power. Zero samples therefore count as 10 * log10(1e-7) = -70 dB, and an amplitude of 10 has
    // mean power 100, which is 20 dB.
    EnergyVAD vad(15.0, 15, 1e-7f);
    std::vector<float> x(480, c.amplitude);
    // Until the window is full the answer is -1, neither quiet nor loud. With 15 frames that
    // covers the first 14 calls, and the 15th gives the first real result.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(vad.update(x.data(), 480), -1) << i;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(vad.update(x.data(), 480), c.want_after) << i;
  }
  // Loud frames leave the window again.
  EnergyVAD vad(15.0, 3, 1e-7f);
  // The window averages dB values, not powers. Two loud frames and a silent one give (20 + 20 -
  // 70) / 3 = -10 dB, below the threshold, while their mean power of about 67 would be 18 dB and
  // still count as loud.
  std::vector<float> loud(480, 10.0f), quiet(480, 0.0f);
  vad.update(loud.data(), 480);
  vad.update(loud.data(), 480);
  EXPECT_EQ(vad.update(loud.data(), 480), 1);
  EXPECT_EQ(vad.update(quiet.data(), 480), 0);  // (20 + 20 - 70) / 3 dB
  EXPECT_EQ(vad.update(loud.data(), 480), 0);
  EXPECT_EQ(vad.update(loud.data(), 480), 0);
  EXPECT_EQ(vad.update(loud.data(), 480), 1);   // the quiet frame has left
}

TEST(NoiseGainEstimator, FollowsTheNoiseAtMostOneStepPerFrame) {
  struct Case {
    const char* name;
    float bin;  // every bin's real part
    float end;  // gain reached
  } cases[] = {{"loud noise", 10.0f, 12.0f}, {"very quiet", 1e-5f, -12.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseGainParams p;
    NoiseGainState* s = noise_gain_create(&p);
    std::vector<float> x(322, 0.0f);
    for (int k = 0; k < 161; ++k) x[size_t(2 * k)] = c.bin;
    float g = noise_auto_gain(s, x.data(), 161);
    EXPECT_FLOAT_EQ(s->noise, weighted_spectrum_rms(x.data(), 161));  // alpha 0 on frame 1
    // Together with the call above this makes 119 frames, so at 0.1 dB a frame the gain stands at
    // 11.9 dB, one step short of the limit.
    for (int i = 2; i < 120; ++i) g = noise_auto_gain(s, x.data(), 161);
    EXPECT_LT(std::fabs(g), 12.0f);  // 119 frames are not enough
    g = noise_auto_gain(s, x.data(), 161);
    EXPECT_NEAR(g, c.end, 1e-3f);  // 120 frames of 0.1 dB
    // Further frames of the same noise must not carry the gain past 12 dB in either direction.
    for (int i = 0; i < 50; ++i) EXPECT_NEAR(noise_auto_gain(s, x.data(), 161), c.end, 1e-3f);
    noise_gain_free(s);
  }
  // An inactive estimator returns 0 dB and leaves its frame count alone. A null state also gives 0
  // dB, null parameters give no state, and freeing null is allowed.
  NoiseGainParams off;
  off.active = 0;
  NoiseGainState* s = noise_gain_create(&off);
  std::vector<float> x(322, 1.0f);
  EXPECT_EQ(noise_auto_gain(s, x.data(), 161), 0.0f);
  EXPECT_EQ(s->count, 0);
  EXPECT_EQ(noise_auto_gain(nullptr, x.data(), 161), 0.0f);
  EXPECT_EQ(noise_gain_create(nullptr), nullptr);
  noise_gain_free(s);
  noise_gain_free(nullptr);
}

TEST(NoiseGainEstimator, RoundsHalvesAwayFromZero) {
  const float cases[][2] = {{2.5f, 3.0f}, {-2.5f, -3.0f}, {2.49f, 2.0f}, {-0.5f, -1.0f}, {0.4f, 0.0f}, {12.0f, 12.0f}};
  // Rounding to the nearest even number would turn 2.5 into 2 and -0.5 into 0, so these cases tell
  // the two rules apart.
  for (const auto& c : cases) EXPECT_EQ(round_gain_db(c[0]), c[1]) << c[0];
}

class SpeakerGainTest : public AccelNrTest {};

TEST_F(SpeakerGainTest, WritesTheWholeDbValueOnTheTenthEqualFrameThenEveryNinth) {
  RegisteredBuffer vol(1);
  // The value lies far outside the gain range of -12 to 12 dB, so finding anything else in the
  // float proves that the step wrote to it.
  const float kUnset = -99.0f;
  struct Case {
    float gain;  // held by the estimator
    float written;
  } cases[] = {{5.0f, 5.0f}, {2.5f, 3.0f}, {-2.5f, -3.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    // The buffer's address travels as a plain number in the parameters and must resolve back to
    // the same float. A vol_adj_step of 0 keeps the estimator at the gain set below, so the frames
    // bring equal values.
    QKGNA m(module_config(16000, 1, 1,
                          section("\"render_vol_addr\": " + std::to_string(vol.address()),
                                  "\"enable_noise_gain\": true, \"noise_gain_params\": {\"noise_frames\": 1, \"vol_adj_step\": 0}")));
    ASSERT_EQ(m.render_vol, vol.data());
    ASSERT_NE(m.noise_gain_state, nullptr);
    m.noise_gain_state->gain = c.gain;
    *vol.data() = kUnset;
    // The caller owns the last value and the repeat count, and the step updates both through
    // references. They have to start afresh for each case, or the first write would come at
    // another frame.
    float last = 0.0f;
    int repeats = 0;
    std::vector<int> writes;
    for (int frame = 1; frame <= 30; ++frame) {
      speaker_gain_step(m, 0, last, repeats);
      if (*vol.data() != kUnset) {
        EXPECT_EQ(*vol.data(), c.written);
        writes.push_back(frame);
        *vol.data() = kUnset;
      }
    }
    // Frame 1 brings a value that differs from the starting 0 and nine equal frames follow, which
    // puts the first write at frame 10. The later writes are 9 frames apart, at 19 and 28.
    EXPECT_EQ(writes, (std::vector<int>{10, 19, 28}));
  }
}

TEST_F(SpeakerGainTest, GateWaitsForItsWindowAndStopsOnLoudFarEnd) {
  struct Case {
    const char* name;
    float far;
    int steps;  // estimator frames after 20 module frames
  } cases[] = {{"silent third input", 0.0f, 6}, {"loud third input", 10.0f, 0}};
  script_mode(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 160 samples per frame: the gate reads what the buffer holds.
    Harness h(module_config(16000, 1, 3,
                            section("\"model_lists\": [" + item(model(), 1) + "], \"current_model_type\": 1",
                                    "\"enable_noise_gain\": true")));
    const std::vector<float> far(160, c.far);
    for (int t = 0; t < 20; ++t) {
      h.frame(tone_frame(16000, 1, t, {600.0}), &far, &far);
      // After 14 module frames the gate's window of 15 is still one short, so the estimator must
      // not have run in either case.
      if (t == 13) {
        EXPECT_EQ(h.m.noise_gain_state->count, 0);
      }
    }
    // With a silent far end the gate opens on the 15th frame, and frames 15 to 20 make 6 steps.
    // The loud far end sits at 20 dB, above the threshold, and blocks them all.
    EXPECT_EQ(h.m.noise_gain_state->count, c.steps);
    EXPECT_EQ(h.m.energy_vad->window(), 15);
  }
}

TEST_F(SpeakerGainTest, RemovedPartOfTheViewDrivesTheEstimator) {
  QKGNA m(module_config(16000, 1, 1, section("", "\"enable_noise_gain\": true, \"noise_gain_params\": {\"noise_frames\": 1}")));
  // View row 3: every bin 2; network output: every bin 0.5 -> a quarter kept.
  for (int k = 0; k < 161; ++k) {
    // Row 3 of the history is the one a delay of 0 reads. A row is 322 floats long, so bin k of it
    // starts at 3 * 322 + 2 * k.
    m.view16k_history[size_t(3 * 322 + 2 * k)] = 2.0f;
    m.spec_out[size_t(2 * k)] = 0.5f;
  }
  float last = 0.0f;
  int repeats = 0;
  speaker_gain_step(m, 0, last, repeats);
  for (int k = 0; k < 161; ++k) {
    // The kept part is 0.5 / 2 = 0.25, so the removed part is 0.75. Applied to the view's 2 it
    // leaves 1.5 as the noise spectrum.
    EXPECT_NEAR(m.noise_bin_gain[k], 0.75f, 1e-6f) << k;
    EXPECT_NEAR(m.noise_spec[size_t(2 * k)], 1.5f, 1e-6f) << k;
  }
  std::vector<float> removed(322, 0.0f);
  for (int k = 0; k < 161; ++k) removed[size_t(2 * k)] = 1.5f;
  EXPECT_FLOAT_EQ(m.noise_gain_state->noise, weighted_spectrum_rms(removed.data(), 161));
  // A delay the history cannot hold reads its nearest row.
  speaker_gain_step(m, 2, last, repeats);
  speaker_gain_step(m, -9, last, repeats);
}

}  // namespace
