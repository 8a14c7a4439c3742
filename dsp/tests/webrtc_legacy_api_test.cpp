// Checks the voice-activity and resampler prototypes of
// webrtc_legacy_api.h against what the system's library does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "webrtc_legacy_api.h"

namespace {

std::vector<int16_t> sine(int n, double freq, double rate, double amp) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * freq * i / rate)));
  return v;
}

// Peak of the last `tail` samples and the number of upward zero crossings
// there (frequency check).
void measure(const std::vector<int16_t>& x, int tail, double* peak, int* crossings) {
  *peak = 0;
  *crossings = 0;
  // The loop also reads the sample before the tail, so tail must be smaller than x.size().
  for (size_t i = x.size() - tail; i < x.size(); ++i) {
    *peak = std::max(*peak, std::abs(static_cast<double>(x[i])));
    if (x[i - 1] < 0 && x[i] >= 0) ++*crossings;
  }
}

// Follows one detector through its life: refused before WebRtcVad_Init, then usable, with a bad
// mode or frame length answered by -1 rather than a decision.
TEST(WebRtcVadApi, DetectorAnswersForSilenceToneAndBadInput) {
  // At 16 kHz 160 samples are 10 ms, a frame length the detector takes; 100 samples are 6.25 ms,
  // and 44100 Hz is not one of its rates.
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(16000, 160), 0);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(16000, 100), -1);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(44100, 441), -1);

  VadInst* vad = WebRtcVad_Create();
  ASSERT_NE(vad, nullptr);
  // Not initialised yet.
  const std::vector<int16_t> zeros(160, 0);
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, zeros.data(), 160), -1);
  ASSERT_EQ(WebRtcVad_Init(vad), 0);
  EXPECT_EQ(WebRtcVad_set_mode(vad, 4), -1);
  ASSERT_EQ(WebRtcVad_set_mode(vad, 3), 0);
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, zeros.data(), 160), 0);
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, zeros.data(), 100), -1);
  // A loud voiced-band signal is voice.
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  int voiced = 0;
  for (int f = 0; f < 50; ++f) {
    std::vector<int16_t> x(160);
    for (int i = 0; i < 160; ++i) {
      // Time runs on across frames, so the tones join without a phase jump at each 160-sample
      // border.
      const double t = (f * 160 + i) / 16000.0;
      x[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                  3000 * std::sin(2 * std::numbers::pi * 660 * t) + 500 * g(rng));
    }
    // Comparing with 1 keeps an error result of -1 from lowering the count.
    voiced += WebRtcVad_Process(vad, 16000, x.data(), 160) == 1;
  }
  EXPECT_GT(voiced, 40);
  WebRtcVad_Free(vad);
}

// The library writes exactly the state records declared here: a reset
// zeroes every word and nothing past the end, and a call keeps within the
// record and the working memory.
TEST(WebRtcSplApi, StateRecordsAndWorkingMemoryHaveTheLibrarySizes) {
  // Non-zero, so a byte the reset skips differs from one it clears.
  constexpr uint8_t kFill = 0x5a;
  // The guard follows the record directly, so a library record larger than the declared one would
  // overwrite it.
  struct Down {
    WebRtcSpl_State48khzTo16khz s;
    uint8_t guard[64];
  } down;
  struct Up {
    WebRtcSpl_State16khzTo48khz s;
    uint8_t guard[64];
  } up;
  std::memset(&down, kFill, sizeof down);
  std::memset(&up, kFill, sizeof up);
  WebRtcSpl_ResetResample48khzTo16khz(&down.s);
  WebRtcSpl_ResetResample16khzTo48khz(&up.s);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(&down.s);
  const uint8_t* u = reinterpret_cast<const uint8_t*>(&up.s);
  // A declared record larger than the library's would keep fill bytes at its end and fail here.
  for (size_t i = 0; i < sizeof down.s; ++i) ASSERT_EQ(d[i], 0) << i;
  for (size_t i = 0; i < sizeof up.s; ++i) ASSERT_EQ(u[i], 0) << i;
  for (uint8_t b : down.guard) ASSERT_EQ(b, kFill);
  for (uint8_t b : up.guard) ASSERT_EQ(b, kFill);

  // The 32 extra words catch a kernel that uses more working memory than the constant says.
  std::vector<int32_t> tmp(kWebRtcSplDownTmpWords + 32, 0x5a5a5a5a);
  const std::vector<int16_t> in48 = sine(480, 1000, 48000, 8000);
  std::vector<int16_t> out16(160 + 8, 0x5a5a);
  WebRtcSpl_Resample48khzTo16khz(in48.data(), out16.data(), &down.s, tmp.data());
  for (int i = kWebRtcSplDownTmpWords; i < kWebRtcSplDownTmpWords + 32; ++i) ASSERT_EQ(tmp[i], 0x5a5a5a5a);
  for (int i = 160; i < 168; ++i) ASSERT_EQ(out16[i], 0x5a5a);
  for (uint8_t b : down.guard) ASSERT_EQ(b, kFill);

  std::vector<int32_t> tmp_up(kWebRtcSplUpTmpWords + 32, 0x5a5a5a5a);
  std::vector<int16_t> out48(480 + 8, 0x5a5a);
  WebRtcSpl_Resample16khzTo48khz(out16.data(), out48.data(), &up.s, tmp_up.data());
  for (int i = kWebRtcSplUpTmpWords; i < kWebRtcSplUpTmpWords + 32; ++i) ASSERT_EQ(tmp_up[i], 0x5a5a5a5a);
  for (int i = 480; i < 488; ++i) ASSERT_EQ(out48[i], 0x5a5a);
  for (uint8_t b : up.guard) ASSERT_EQ(b, kFill);
}

TEST(WebRtcSplApi, ResamplersKeepFrequencyAndLevel) {
  WebRtcSpl_State48khzTo16khz down;
  WebRtcSpl_State16khzTo48khz up;
  WebRtcSpl_ResetResample48khzTo16khz(&down);
  WebRtcSpl_ResetResample16khzTo48khz(&up);
  // The upsampling loop borrows this buffer as well, so kWebRtcSplDownTmpWords must be no smaller
  // than kWebRtcSplUpTmpWords.
  std::vector<int32_t> tmp(kWebRtcSplDownTmpWords);
  const std::vector<int16_t> in48 = sine(480 * 20, 1000, 48000, 10000);
  std::vector<int16_t> out16(160 * 20), out48(480 * 20);
  // The state carries filter history from block to block, so the 10 ms blocks must go through in
  // order with the same record.
  for (int f = 0; f < 20; ++f) {
    WebRtcSpl_Resample48khzTo16khz(in48.data() + 480 * f, out16.data() + 160 * f, &down, tmp.data());
  }
  for (int f = 0; f < 20; ++f) {
    WebRtcSpl_Resample16khzTo48khz(out16.data() + 160 * f, out48.data() + 480 * f, &up, tmp.data());
  }
  double peak;
  int crossings;
  // Measuring only the end leaves out the filters' start-up. 1000 Hz for 0.1 s gives 100 upward
  // crossings at either rate; one more or less depends on the phase at the edges.
  measure(out16, 1600, &peak, &crossings);  // last 100 ms at 16 kHz
  EXPECT_NEAR(peak, 10000, 600);
  EXPECT_NEAR(crossings, 100, 1);
  measure(out48, 4800, &peak, &crossings);
  EXPECT_NEAR(peak, 10000, 600);
  EXPECT_NEAR(crossings, 100, 1);
}

}  // namespace

namespace {

// Leaves out the first `from` samples, so a settling phase does not count; from must be below
// x.size(), or the mean has nothing to divide by.
double rms(const std::vector<int16_t>& x, size_t from) {
  double e = 0;
  for (size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / static_cast<double>(x.size() - from));
}

// The legacy gain control in fixed digital mode: configuration round
// trip, refused settings and frame lengths, and a compression gain that
// raises a quiet tone by about that many dB.
TEST(WebRtcAgcApi, FixedDigitalConfigAndProcess) {
  WebRtcSpl_Init();  // the gain control's kernels are chosen here
  void* agc = WebRtcAgc_Create();
  ASSERT_NE(agc, nullptr);
  ASSERT_EQ(WebRtcAgc_Init(agc, 0, 255, kAgcModeFixedDigital, 16000), 0);
  WebRtcAgcConfig c{};
  c.targetLevelDbfs = 3;
  c.compressionGaindB = 12;
  c.limiterEnable = 1;
  ASSERT_EQ(WebRtcAgc_set_config(agc, c), 0);
  WebRtcAgcConfig got{};
  ASSERT_EQ(WebRtcAgc_get_config(agc, &got), 0);
  EXPECT_EQ(got.targetLevelDbfs, 3);
  EXPECT_EQ(got.compressionGaindB, 12);
  EXPECT_EQ(got.limiterEnable, 1);
  // Each setting has one refused field, a limiter switch of 2 or a target level of 40, beside
  // accepted ones.
  for (WebRtcAgcConfig bad : {WebRtcAgcConfig{3, 12, 2}, WebRtcAgcConfig{40, 12, 1}}) {
    EXPECT_EQ(WebRtcAgc_set_config(agc, bad), -1);
  }
  ASSERT_EQ(WebRtcAgc_get_config(agc, &got), 0);
  EXPECT_EQ(got.compressionGaindB, 12);

  // One second at a peak of 300, about 41 dB below full scale, so 12 dB of gain stays well clear
  // of clipping.
  const std::vector<int16_t> in = sine(160 * 100, 440, 16000, 300);
  std::vector<int16_t> out(in.size());
  int32_t level = 0;
  uint8_t sat = 0;
  for (size_t f = 0; f < 100; ++f) {
    const int16_t* bands_in[1] = {in.data() + 160 * f};
    int16_t* bands_out[1] = {out.data() + 160 * f};
    // The level goes in and comes back on each call; with a purely digital gain there is no
    // microphone level to move, so it stays 0.
    ASSERT_EQ(WebRtcAgc_Process(agc, bands_in, 1, 160, bands_out, level, &level, 0, &sat), 0) << f;
    EXPECT_EQ(level, 0);
  }
  // Only the second half of the signal counts, after the gain has settled. 12 dB is a factor of
  // about 4, from a peak of 300 to about 1200.
  const double gain_db = 20 * std::log10(rms(out, 8000) / rms(in, 8000));
  EXPECT_GT(gain_db, 8.0);
  EXPECT_LT(gain_db, 13.0);
  const int16_t* bands_in[1] = {in.data()};
  int16_t* bands_out[1] = {out.data()};
  EXPECT_EQ(WebRtcAgc_Process(agc, bands_in, 1, 100, bands_out, 0, &level, 0, &sat), -1);
  WebRtcAgc_Free(agc);
}

}  // namespace
