// The four-microphone engine through its exported functions: the clamps
// of the configuration, blocks and returns, reset, the second entry and
// the up-samplers, on a generated four-microphone scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine_scene.h"
#include "engine_state.h"
#include "test_root.h"
#include "captured_stdout.h"

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

namespace {

// Drives the engine through its exported C functions and then reads the handle and the state
// behind it to see what each call left there. A test writes settings into the handle fields and
// calls config, which clamps them, writes them back and passes them on to the processing blocks;
// frames are pushed only after that. Frame calls gather 10 ms inputs until a block of
// bf_process_frames x 160 samples at 16 kHz is ready. This deleter lets the unique_ptr free each
// engine at the end of its scope, also when an ASSERT leaves the test early.
struct Free {
  void operator()(AiotHandle* h) const { qorvak_aiot_free(h); }
};
using EnginePtr = std::unique_ptr<AiotHandle, Free>;

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. A failed init is therefore reported, but the null pointer still reaches the caller.
EnginePtr make_engine() {
  EnginePtr e(qorvak_aiot_init());
  EXPECT_NE(e, nullptr);
  return e;
}

// Swallows what config prints, to keep the test output readable. A test that checks the log text
// calls qorvak_aiot_config itself between the two capture calls.
void config(AiotHandle* e) {
  CaptureStdout();
  qorvak_aiot_config(e);
  GetCapturedStdout();
}

class VoxCore4Engine : public testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running. That matters for the frame count:
  // mic_frame and ref_frame take the index modulo frames, so an empty scene would divide by zero.
  void SetUp() override {
    ASSERT_TRUE(qktest::speech_tools_available());
    scene_ = qk::vc4test::make_scene48();
    ASSERT_GT(scene_.frames, 0u);
  }
  // Declared before scene_ and alive before SetUp runs, since make_scene48 needs an active root.
  qktest::ScopedRoot root_;
  qk::vc4test::Scene48 scene_;
};

TEST(VoxCore4Config, ClampsAreWrittenBackAndReachTheBlocks) {
  qktest::ScopedRoot root;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One setting per row: set writes the given value to the handle, then handle and block read back
  // what config stored in the two places. The lambdas capture nothing, so they convert to plain
  // function pointers.
  struct Case {
    const char* what;
    void (*set)(AiotHandle*, float);
    float given, stored;
    float (*handle)(const AiotHandle*);
    float (*block)(const AiotState*);
  };
  const Case cases[] = {
      {"frames", [](AiotHandle* h, float v) { h->bf_process_frames = static_cast<int>(v); }, 0, 1,
       [](const AiotHandle* h) { return float(h->bf_process_frames); },
       [](const AiotState* s) { return float(s->beamformer->frames); }},
      {"frames", [](AiotHandle* h, float v) { h->bf_process_frames = static_cast<int>(v); }, -7, 1,
       [](const AiotHandle* h) { return float(h->bf_process_frames); },
       [](const AiotState* s) { return float(s->beamformer->frames); }},
      {"frames", [](AiotHandle* h, float v) { h->bf_process_frames = static_cast<int>(v); }, 9, 5,
       [](const AiotHandle* h) { return float(h->bf_process_frames); },
       [](const AiotState* s) { return float(s->beamformer->frames); }},
      {"mode", [](AiotHandle* h, float v) { h->bf_mode = static_cast<int>(v); }, 2, 0,
       [](const AiotHandle* h) { return float(h->bf_mode); },
       [](const AiotState* s) { return float(s->beamformer->bf_mode); }},
      {"mode", [](AiotHandle* h, float v) { h->bf_mode = static_cast<int>(v); }, -1, 0,
       [](const AiotHandle* h) { return float(h->bf_mode); },
       [](const AiotState* s) { return float(s->beamformer->bf_mode); }},
      {"mode", [](AiotHandle* h, float v) { h->bf_mode = static_cast<int>(v); }, 1, 1,
       [](const AiotHandle* h) { return float(h->bf_mode); },
       [](const AiotState* s) { return float(s->beamformer->bf_mode); }},
      {"scale", [](AiotHandle* h, float v) { h->bf_scale = v; }, nan, 1.0f,
       [](const AiotHandle* h) { return h->bf_scale; }, [](const AiotState* s) { return s->beamformer->bf_scale; }},
      {"scale", [](AiotHandle* h, float v) { h->bf_scale = v; }, -inf, 1.0f,
       [](const AiotHandle* h) { return h->bf_scale; }, [](const AiotState* s) { return s->beamformer->bf_scale; }},
      {"scale", [](AiotHandle* h, float v) { h->bf_scale = v; }, -0.5f, 0.0f,
       [](const AiotHandle* h) { return h->bf_scale; }, [](const AiotState* s) { return s->beamformer->bf_scale; }},
      {"alpha_dtd", [](AiotHandle* h, float v) { h->aec_alpha_dtd = v; }, 1.5f, 1.0f,
       [](const AiotHandle* h) { return h->aec_alpha_dtd; },
       [](const AiotState* s) { return s->echo_canceller->alpha_dtd[160]; }},
      {"mask_min", [](AiotHandle* h, float v) { h->mask_min = v; }, -0.2f, 0.0f,
       [](const AiotHandle* h) { return h->mask_min; }, [](const AiotState*) { return 0.0f; }},
      {"maxgain", [](AiotHandle* h, float v) { h->agc_maxgain = v; }, 90.7f, 90.7f,
       [](const AiotHandle* h) { return h->agc_maxgain; },
       [](const AiotState* s) { return s->spectral_agc->agc.max_gain; }},
  };
  // A fresh engine per row keeps one setting from affecting the next. As examples, 9 frames are
  // stored as 5, mode 2 as 0 and a scale of -0.5 as 0, while a NaN scale becomes 1.
  for (const Case& c : cases) {
    EnginePtr e = make_engine();
    c.set(e.get(), c.given);
    config(e.get());
    // Compared exactly, which also catches a NaN left in place, as NaN equals nothing. The maxgain
    // row expects 90.7 to pass through unchanged.
    EXPECT_EQ(c.handle(e.get()), c.stored) << c.what << " " << c.given;
    // The mask_min row reads no block: its lambda returns a constant 0, equal to the stored value,
    // so only the handle is tested there.
    EXPECT_EQ(c.block(e->state), c.stored) << c.what << " " << c.given;
  }

  // Smoothing constants: only a finite value within 0..1 replaces one.
  EnginePtr e = make_engine();
  // Each array mixes usable and unusable entries. In a, 0.98 is taken while -1 and 2 leave the
  // beamformer's 0.997 and 0.995; in b, NaN leaves 0.99 while 0.5 and the boundary value 0 are
  // taken.
  const float a[3] = {0.98f, -1.0f, 2.0f}, b[3] = {nan, 0.5f, 0.0f};
  std::memcpy(e->bf_smooth_a, a, sizeof a);
  std::memcpy(e->bf_smooth_b, b, sizeof b);
  config(e.get());
  const MaskBeamformer* bf = e->state->beamformer;
  EXPECT_EQ(bf->smooth_target[0], 0.98f);
  EXPECT_EQ(bf->smooth_target[1], 0.997f);
  EXPECT_EQ(bf->smooth_target[2], 0.995f);
  EXPECT_EQ(bf->smooth_noise[0], 0.99f);
  EXPECT_EQ(bf->smooth_noise[1], 0.5f);
  EXPECT_EQ(bf->smooth_noise[2], 0.0f);
  // Nothing set agc_maxgain on this engine, so its default of 8 arrives as a gain of 8 dB.
  EXPECT_EQ(e->state->webrtc_agc->compression_gain_db, 8);
  qorvak_aiot_config(nullptr);
}

TEST(VoxCore4Config, ModelPathIsReadOnlyWithinItsField) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine();
  // Fills the whole field so that no terminator is left; config must notice this rather than read
  // on past the field.
  std::memset(e->model_path, 'a', sizeof e->model_path);
  CaptureStdout();
  qorvak_aiot_config(e.get());
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("model_path is not NUL-terminated within 263 bytes"), std::string::npos) << log;
  // Index 262 is the last of the 263 bytes searched, so this is the longest path that still counts
  // as terminated.
  e->model_path[262] = '\0';
  CaptureStdout();
  qorvak_aiot_config(e.get());
  log = GetCapturedStdout();
  EXPECT_EQ(log.find("model_path"), std::string::npos) << log;
}

TEST_F(VoxCore4Engine, BlocksComeOutEveryFramesCountCalls) {
  EXPECT_EQ(qorvak_aiot_get_beam_frame_len(nullptr), 480);
  struct Case {
    int given, frames;
  };
  // The lengths follow the clamped count, not the given one: 0 gives blocks of 160 samples and 9
  // gives 800, which is why out holds 800.
  for (const Case& c : {Case{3, 3}, Case{1, 1}, Case{0, 1}, Case{5, 5}, Case{9, 5}}) {
    EnginePtr e = make_engine();
    e->bf_process_frames = c.given;
    config(e.get());
    const int L = 160 * c.frames;
    EXPECT_EQ(qorvak_aiot_get_beam_frame_len(e.get()), L);
    std::vector<float> out(800);
    int blocks = 0;
    for (size_t f = 0; f < 20; ++f) {
      // Refilled before every call, so that samples left from an earlier block cannot pass for
      // newly written ones.
      std::fill(out.begin(), out.end(), 12345.0f);
      const int r = qorvak_aiot_test(e.get(), scene_.mic_frame(f), scene_.ref_frame(f), out.data(), nullptr);
      // With 3 frames the blocks come at f = 2, 5, 8 and so on up to 17, six in 20 calls, which
      // matches the integer division 20 / 3 below.
      ASSERT_EQ(r, (f + 1) % c.frames == 0 ? 1 : 0) << c.given << " frame " << f;
      // The block's samples are written, zeros when none is ready; nothing
      // past the block.
      for (int i = 0; i < L; ++i) {
        if (r == 0) {
          ASSERT_EQ(out[i], 0.0f);
        } else {
          ASSERT_NE(out[i], 12345.0f);
        }
      }
      for (int i = L; i < 800; ++i) ASSERT_EQ(out[i], 12345.0f);
      blocks += r;
    }
    EXPECT_EQ(blocks, 20 / c.frames);
  }
}

TEST_F(VoxCore4Engine, WithoutBeamformerAndGainTheOutputIsMicZeroAtSixteenKilohertz) {
  EnginePtr e = make_engine();
  e->aec_en = 0;
  e->bf_en = 0;
  e->agc_en = 0;
  // One frame per block makes every call return 1, so out and down can be compared call by call.
  e->bf_process_frames = 1;
  config(e.get());
  // No model anywhere: the S1M passes are absent and blocks still come.
  EXPECT_EQ(e->state->s1m_first, nullptr);
  std::vector<float> out(800);
  std::vector<int16_t> down(6 * 160, 7);
  // The down-sampler carries filter memory from frame to frame, so each of the six channels needs
  // its own state, kept across the whole loop.
  WebRtcSpl_State48khzTo16khz ref_state[6];
  std::vector<int32_t> tmp(kWebRtcSplDownTmpWords);
  for (auto& s : ref_state) WebRtcSpl_ResetResample48khzTo16khz(&s);
  double energy = 0.0;
  for (size_t f = 0; f < 30; ++f) {
    ASSERT_EQ(qorvak_aiot_test(e.get(), scene_.mic_frame(f), scene_.ref_frame(f), out.data(), down.data()), 1);
    int16_t expected[160];
    for (int c = 0; c < 6; ++c) {
      // Channels 0..3 are the microphones and 4..5 the references, in the order in which down
      // holds them; channel 5, for example, starts at sample 480 of the reference frame.
      const int16_t* in = c < 4 ? scene_.mic_frame(f) + c * 480 : scene_.ref_frame(f) + (c - 4) * 480;
      WebRtcSpl_Resample48khzTo16khz(in, expected, &ref_state[c], tmp.data());
      for (int i = 0; i < 160; ++i) ASSERT_EQ(down[c * 160 + i], expected[i]) << c;
    }
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], static_cast<float>(down[i]));
    for (int i = 0; i < 160; ++i) energy += out[i] * out[i];
  }
  // The equalities above would also hold for silence, so this makes sure that a real signal went
  // through.
  EXPECT_GT(energy, 0.0);
}

TEST_F(VoxCore4Engine, SecondEntryChecksLengthAndTakesBothLayouts) {
  EnginePtr planar = make_engine(), interleaved = make_engine();
  config(planar.get());
  config(interleaved.get());
  std::vector<int16_t> out_p(161, 99), out_i(161, 99), pcm(1920);
  CaptureStdout();
  // One sample short: the call must return 0, log the length and leave the output alone. Only the
  // planar engine gets this call, so the comparison with the interleaved one below would also show
  // if it had disturbed the state.
  EXPECT_EQ(qorvak_aiot_process(planar.get(), scene_.mic_frame(0), 1919, nullptr, out_p.data(), 0), 0);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("input len must be 4 * 480 ! (1919)"), std::string::npos) << log;
  EXPECT_EQ(out_p[0], 99);
  for (size_t f = 0; f < 12; ++f) {
    const int16_t* m = scene_.mic_frame(f);
    for (int i = 0; i < 480; ++i)
      for (int c = 0; c < 4; ++c) pcm[4 * i + c] = m[c * 480 + i];
    // This entry returns 160 samples on every call, although the handle's default is 3 frames per
    // block. The last argument selects the layout, 0 for planar and 1 for interleaved.
    ASSERT_EQ(qorvak_aiot_process(planar.get(), m, 1920, nullptr, out_p.data(), 0), 1);
    ASSERT_EQ(qorvak_aiot_process(interleaved.get(), pcm.data(), 1920, nullptr, out_i.data(), 1), 1);
    ASSERT_EQ(out_p, out_i) << f;
    EXPECT_EQ(out_p[160], 99);  // 160 samples, no more
  }
}

TEST(VoxCore4Output, SixteenBitConversionSaturatesTowardZero) {
  struct Case {
    float x;
    int16_t y;
  };
  // Fractions are cut off, so 1.9 gives 1 and -1.9 gives -1; values beyond the range stop at its
  // ends and NaN gives 0. In C++ a plain cast of an out-of-range float is undefined.
  for (const Case& c : {Case{40000.0f, 32767}, Case{-40000.0f, -32768}, Case{32767.9f, 32767}, Case{-32768.5f, -32768},
                        Case{1.9f, 1}, Case{-1.9f, -1}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                        Case{-std::numeric_limits<float>::infinity(), -32768}}) {
    EXPECT_EQ(qk::vc4::pcm16_toward_zero(c.x), c.y) << c.x;
  }
}

TEST_F(VoxCore4Engine, ResetRestoresHandleDefaultsButBlocksKeepTheirSettings) {
  EnginePtr e = make_engine();
  e->agc_maxgain = 18.0f;
  e->agc_en = 0;
  e->bf_process_frames = 5;
  e->bf_scale = 0.25f;
  std::strcpy(e->model_path, "models/s1m.raw");
  config(e.get());
  std::vector<float> out(800);
  // Seven frames at 5 per block give one block and leave two frames gathered, so the reset has a
  // partly filled block to discard.
  for (size_t f = 0; f < 7; ++f)
    qorvak_aiot_test(e.get(), scene_.mic_frame(f), scene_.ref_frame(f), out.data(), nullptr);
  EXPECT_EQ(e->state->spectral_agc->enable, 0);
  // After this the handle and the blocks disagree on purpose: the handle shows defaults, while the
  // beamformer and the gain stage run on with the configured values.
  qorvak_aiot_reset(e.get());

  EXPECT_EQ(e->agc_maxgain, 8.0f);
  EXPECT_EQ(e->agc_en, 1);
  EXPECT_EQ(e->bf_process_frames, 3);
  EXPECT_EQ(e->bf_scale, 1.0f);
  EXPECT_EQ(e->aec_alpha_dtd, 0.3f);
  EXPECT_EQ(e->mask_min, 0.5f);
  // -1 lies outside 0..1, so config takes it as no override and the beamformer keeps its own
  // constant.
  EXPECT_EQ(e->bf_smooth_a[2], -1.0f);
  EXPECT_STREQ(e->model_path, "models/s1m.raw");
  // The gain stage keeps 18 dB and stays off; the beamformer its 5 frames,
  // gathered from the start again.
  EXPECT_EQ(e->state->webrtc_agc->compression_gain_db, 18);
  EXPECT_EQ(e->state->webrtc_agc->enabled, 0);
  EXPECT_EQ(e->state->beamformer->frames, 5);
  EXPECT_EQ(e->state->beamformer->frame_index, 0);
  EXPECT_EQ(e->state->beamformer->bf_scale, 0.25f);
  // The spectral gain record is back at its set-up values.
  const SpectralAgc4* agc = e->state->spectral_agc;
  EXPECT_EQ(agc->enable, 1);
  EXPECT_EQ(agc->agc.max_gain, 8.0f);
  EXPECT_EQ(agc->agc.gain, 1.0f);
  EXPECT_EQ(agc->agc.frame_count, 0);
  EXPECT_NE(agc->agc.fft, nullptr);
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(qorvak_aiot_test(e.get(), scene_.mic_frame(f), scene_.ref_frame(f), out.data(), nullptr), 0);
  }
  EXPECT_EQ(qorvak_aiot_test(e.get(), scene_.mic_frame(4), scene_.ref_frame(4), out.data(), nullptr), 1);

  // The beamformer alone starts again.
  qorvak_aiot_test(e.get(), scene_.mic_frame(5), scene_.ref_frame(5), out.data(), nullptr);
  // The frame just pushed began a new block, so frame_index has something to clear here.
  qorvak_aiot_beam_reset(e.get());
  EXPECT_EQ(e->state->beamformer->frame_index, 0);
  qorvak_aiot_beam_reset(nullptr);
  EXPECT_EQ(qorvak_aiot_beam_process(), 1);
  EXPECT_EQ(qorvak_aiot_aec_process(), 1);
}

TEST_F(VoxCore4Engine, GainStageRaisesTheBlocks) {
  // The same scene with the gain stage off and at 18 dB.
  std::vector<double> energy;
  for (uint8_t on : {uint8_t{0}, uint8_t{1}}) {
    EnginePtr e = make_engine();
    e->agc_en = on;
    e->agc_maxgain = 18.0f;
    config(e.get());
    std::vector<float> out(800);
    double sum = 0.0;
    for (size_t f = 0; f < scene_.frames; ++f) {
      // Only the second half is summed, to leave the gain time to settle.
      if (qorvak_aiot_test(e.get(), scene_.mic_frame(f), scene_.ref_frame(f), out.data(), nullptr) == 1 &&
          f >= scene_.frames / 2) {
        for (int i = 0; i < 480; ++i) sum += static_cast<double>(out[i]) * out[i];
      }
    }
    energy.push_back(sum);
  }
  ASSERT_GT(energy[0], 0.0);
  // 3 dB means about twice the energy, well below the 18 dB allowed.
  EXPECT_GT(10 * std::log10(energy[1] / energy[0]), 3.0);
}

TEST(VoxCore4Rates, UpSamplersConvertOnlyWhenEnabled) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine();
  std::vector<float> in(160), out(480);
  std::vector<int16_t> pcm_in(160), pcm_out(480), expected(480);
  WebRtcSpl_State16khzTo48khz up;
  WebRtcSpl_ResetResample16khzTo48khz(&up);
  std::vector<int32_t> tmp(kWebRtcSplDownTmpWords);
  double peak = 0.0;
  for (int f = 0; f < 30; ++f) {
    for (int n = 0; n < 160; ++n) {
      // The phase runs on through f * 160 + n, so the tone has no jumps at frame edges. At 1 kHz a
      // frame holds ten whole periods of 16 samples.
      in[n] = static_cast<float>(10000 * std::sin(2 * M_PI * 1000 * (f * 160 + n) / 16000.0));
      pcm_in[n] = static_cast<int16_t>(in[n]);
    }
    resampler_16_48_spx(e.get(), in.data(), out.data(), 1);
    resampler_16_48(e.get(), pcm_in.data(), pcm_out.data(), 1);
    WebRtcSpl_Resample16khzTo48khz(pcm_in.data(), expected.data(), &up, tmp.data());
    ASSERT_EQ(pcm_out, expected);
    // The first 20 frames are left out so that the filter's start-up does not enter the peak.
    if (f >= 20)
      for (float v : out) peak = std::max(peak, std::abs(static_cast<double>(v)));
  }
  EXPECT_NEAR(peak, 10000, 300);
  // Only the value 1 enables conversion; other non-zero values leave the output untouched as well.
  for (int enable : {0, 2, -1}) {
    std::vector<float> untouched(480, 7.0f);
    std::vector<int16_t> s_untouched(480, 7);
    resampler_16_48_spx(e.get(), in.data(), untouched.data(), enable);
    resampler_16_48(e.get(), pcm_in.data(), s_untouched.data(), enable);
    EXPECT_EQ(untouched, std::vector<float>(480, 7.0f)) << enable;
    EXPECT_EQ(s_untouched, std::vector<int16_t>(480, 7)) << enable;
  }
}

}  // namespace
