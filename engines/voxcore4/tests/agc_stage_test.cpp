// The gain stage against direct calls of the library's legacy AGC: the
// same input, rounded the same way, gives the same output, chunk by chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "blocks.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

// A library instance set up as the stage sets up its own.
class DirectAgc {
 public:
  // The checks here are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit DirectAgc(int16_t gain_db) : inst_(WebRtcAgc_Create()) {
    EXPECT_EQ(WebRtcAgc_Init(inst_, 0, 255, kAgcModeFixedDigital, 16000), 0);
    WebRtcAgcConfig c{};
    c.targetLevelDbfs = 3;
    c.compressionGaindB = gain_db;
    c.limiterEnable = 1;
    EXPECT_EQ(WebRtcAgc_set_config(inst_, c), 0);
  }
  ~DirectAgc() { WebRtcAgc_Free(inst_); }
  // The destructor frees the raw handle, so a copy would free it twice.
  DirectAgc(const DirectAgc&) = delete;
  DirectAgc& operator=(const DirectAgc&) = delete;

  std::vector<int16_t> run(std::vector<int16_t> in) {
    std::vector<int16_t> out(in.size());
    const int16_t* bands_in[1] = {in.data()};
    int16_t* bands_out[1] = {out.data()};
    uint8_t sat = 0;
    // level_ is both the level given and the level returned, so each call starts from what the one
    // before reported.
    EXPECT_EQ(WebRtcAgc_Process(inst_, bands_in, 1, in.size(), bands_out, level_, &level_, 0, &sat), 0);
    return out;
  }

 private:
  void* inst_;
  int32_t level_ = 0;
};

// Frees the wrapper on every way out of a test, also when a failed ASSERT returns early.
struct AgcPtr {
  AgcWrapper* p;
  explicit AgcPtr(int rate) : p(webrtc_agc_create(rate)) {}
  ~AgcPtr() { webrtc_agc_free(p); }
};

// A quiet tone with the conversion's corner cases in it.
std::vector<float> chunk_with_corners(int offset) {
  // At 16 kHz a 300 Hz tone has exactly three periods in 160 samples, so chunks at multiples of
  // 160 join without a jump.
  std::vector<float> x(160);
  for (int i = 0; i < 160; ++i)
    x[i] = static_cast<float>(1500 * std::sin(2 * std::numbers::pi * 300 * (offset + i) / 16000.0));
  x[10] = 40000.0f;
  x[11] = -40000.0f;
  x[12] = 2.5f;
  x[13] = -2.5f;
  x[14] = 0.49f;
  return x;
}

// Builds the samples the stage is expected to hand to the library. Clamping comes before rounding,
// so 40000 becomes 32767 and the cast cannot overflow. Entries 12 and 13 are overwritten whatever
// x holds, so this fits only the output of chunk_with_corners.
std::vector<int16_t> as_entered(const std::vector<float>& x) {
  std::vector<int16_t> v(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    v[i] = static_cast<int16_t>(std::lround(std::fmin(std::fmax(x[i], -32768.0f), 32767.0f)));
  v[12] = 3;  // halves go away from zero
  v[13] = -3;
  return v;
}

TEST(AgcStage, ChunksEqualDirectLibraryCallsWithRoundedSaturatedInput) {
  AgcPtr agc(16000);
  ASSERT_NE(agc.p, nullptr);
  EXPECT_EQ(agc.p->frame_len, 160);
  DirectAgc direct(8);
  // 480 samples are three chunks; the AGC's state carries from chunk to
  // chunk and from call to call.
  for (int call = 0; call < 4; ++call) {
    std::vector<float> block;
    std::vector<int16_t> expected;
    for (int c = 0; c < 3; ++c) {
      // Numbers the chunks through all calls: call 1, c 2 is chunk 5 and starts at sample 800.
      const std::vector<float> x = chunk_with_corners((3 * call + c) * 160);
      const std::vector<int16_t> e = as_entered(x);
      EXPECT_EQ(e[10], 32767);
      EXPECT_EQ(e[11], -32768);
      block.insert(block.end(), x.begin(), x.end());
      const std::vector<int16_t> y = direct.run(e);
      expected.insert(expected.end(), y.begin(), y.end());
    }
    // The stage works in place on all 480 samples at once, while the direct instance has had the
    // same samples as three runs of 160.
    ASSERT_EQ(webrtc_agc_process(agc.p, block.data(), 480), 1);
    // Exact comparison is right here, since a float holds every 16-bit integer exactly.
    for (int i = 0; i < 480; ++i) ASSERT_EQ(block[i], static_cast<float>(expected[i])) << call << " " << i;
  }
}

TEST(AgcStage, RefusedLengthsAndDisabledStageLeaveTheBuffer) {
  AgcPtr agc(16000);
  ASSERT_NE(agc.p, nullptr);
  struct Case {
    int len;
    bool enabled;
    int result;
  };
  // With the stage enabled, a zero, short, uneven or negative length returns 0. Disabled, valid
  // lengths return 1, and in both cases the samples must stay as they were.
  for (const Case& c : {Case{0, true, 0}, Case{100, true, 0}, Case{170, true, 0}, Case{-160, true, 0},
                        Case{480, false, 1}, Case{160, false, 1}}) {
    webrtc_agc_set_enabled(agc.p, c.enabled);
    std::vector<float> x(480);
    // The quarter makes even a harmless-looking trip through 16-bit integers visible, because
    // rounding would lose it.
    for (int i = 0; i < 480; ++i) x[i] = 0.25f + static_cast<float>(i);
    const std::vector<float> before = x;
    EXPECT_EQ(webrtc_agc_process(agc.p, x.data(), c.len), c.result) << c.len;
    EXPECT_EQ(x, before) << c.len;
  }
  // Any nonzero flag is stored as 1.
  webrtc_agc_set_enabled(agc.p, 7);
  EXPECT_EQ(agc.p->enabled, 1);
  EXPECT_EQ(webrtc_agc_process(nullptr, nullptr, 160), 0);
}

TEST(AgcStage, SetGainRoundsClampsAndIgnoresNaN) {
  AgcPtr agc(16000);
  ASSERT_NE(agc.p, nullptr);
  struct Case {
    float given;
    int16_t stored;
  };
  // The cases share one wrapper and their order matters: NaN and infinity must leave the 12 that
  // 12.49 has just set. 90.7 would round to 91 and is held at 90.
  for (const Case& c :
       {Case{18.0f, 18}, Case{90.7f, 90}, Case{-3.0f, 0}, Case{12.5f, 13}, Case{12.49f, 12},
        Case{std::numeric_limits<float>::quiet_NaN(), 12}, Case{std::numeric_limits<float>::infinity(), 12}}) {
    CaptureStdout();
    webrtc_agc_set_gain(agc.p, c.given);
    EXPECT_EQ(GetCapturedStdout(), "") << c.given;
    EXPECT_EQ(agc.p->compression_gain_db, c.stored) << c.given;
    WebRtcAgcConfig cfg{};
    // Reads the setting back from the library as well, so a gain stored only in the wrapper would
    // fail.
    ASSERT_EQ(WebRtcAgc_get_config(agc.p->instance, &cfg), 0);
    EXPECT_EQ(cfg.compressionGaindB, c.stored) << c.given;
    EXPECT_EQ(cfg.targetLevelDbfs, 3);
    EXPECT_EQ(cfg.limiterEnable, 1);
  }
  webrtc_agc_set_gain(nullptr, 10.0f);
}

TEST(AgcStage, CreateRefusesRatesAndResetKeepsTheGain) {
  for (int rate : {0, -16000}) EXPECT_EQ(webrtc_agc_create(rate), nullptr) << rate;
  AgcPtr agc(16000);
  ASSERT_NE(agc.p, nullptr);
  webrtc_agc_set_gain(agc.p, 18.0f);
  std::vector<float> x = chunk_with_corners(0);
  // Gives the AGC some history first; otherwise a reset that did nothing could pass.
  ASSERT_EQ(webrtc_agc_process(agc.p, x.data(), 160), 1);
  // A reset starts the AGC's history again with the gain it had.
  webrtc_agc_reset(agc.p);
  // A new instance at 18 dB is the reference, so both leftover history and a gain fallen back to
  // the initial 8 would show as different samples.
  DirectAgc direct(18);
  // Built again because processing has overwritten x.
  std::vector<float> y = chunk_with_corners(0);
  const std::vector<int16_t> expected = direct.run(as_entered(y));
  ASSERT_EQ(webrtc_agc_process(agc.p, y.data(), 160), 1);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(y[i], static_cast<float>(expected[i])) << i;
  EXPECT_EQ(agc.p->mic_level_in, 0);
}

}  // namespace
