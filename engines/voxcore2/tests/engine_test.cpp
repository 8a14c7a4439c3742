// The engine through its exported functions.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "echo_replay.h"
#include "engine_fields.h"
#include "qorvak_voxcore2.h"
#include "test_root.h"
#include "webrtc_legacy_api.h"
#include "captured_stdout.h"

namespace {

using qktest::CaptureStdout;
using qktest::GetCapturedStdout;

// Ties the handle's lifetime to a unique_ptr, which skips the deleter for a null handle. Each test
// declares its ScopedRoot before its engines, so by reverse destruction the engines are freed
// while the root is still in place.
struct EngineDeleter {
  void operator()(AiotHandle* h) const { qorvak_aiot_free(h); }
};
using EnginePtr = std::unique_ptr<AiotHandle, EngineDeleter>;

// init, the callers' field values (with overrides), config.
EnginePtr make_engine(uint8_t agc = 1, uint8_t ffns = 1, uint8_t eq = 0, float alpha = 0.999f, uint8_t nlp = 1) {
  EnginePtr e(qorvak_aiot_init());
  EXPECT_TRUE(e);
  // Only five fields vary by parameter. set_fields pins the rest: bf_gamma 0.8, mask_min 0.5,
  // agc_maxgain 6, aec_en 1, residualecho_min 0.5. Tests that replay a stage or match the config
  // log rely on these numbers, and config must run after they are set.
  qk::vc2test::set_fields(e.get(),
                          {.bf_alpha = alpha, .ffns_en = ffns, .agc_en = agc, .eq_en = eq, .aecnlp_en = nlp});
  // Config prints the field values; the capture keeps them out of the test output, and the text is
  // dropped here.
  CaptureStdout();
  qorvak_aiot_config(e.get());
  GetCapturedStdout();
  return e;
}

// Planar two-channel 48 kHz frames of noise on the 16-bit scale.
struct Input {
  explicit Input(unsigned seed) : rng(seed) {}
  // The second microphone is 0.7 of the first plus 0.3 of fresh noise, so the two channels are
  // correlated but not identical, and both stay within 6000. The references are independent noise
  // within 600. Each call draws new samples from the running generator, so two engines must share
  // one call's buffers to see the same frame.
  void next(std::vector<float>& mic, std::vector<float>& ref) {
    mic.resize(960);
    ref.resize(960);
    for (int n = 0; n < 480; ++n) {
      const float s = d(rng);
      mic[n] = s;
      mic[480 + n] = 0.7f * s + 0.3f * d(rng);
      ref[n] = 0.1f * d(rng);
      ref[480 + n] = 0.1f * d(rng);
    }
  }
  std::mt19937 rng;
  std::uniform_real_distribution<float> d{-6000.0f, 6000.0f};
};

TEST(VoxCore2Engine, FirstThreeFramesAreSilentAfterInitAndReset) {
  qktest::ScopedRoot root;
  for (uint8_t agc : {0, 1}) {
    EnginePtr e = make_engine(agc, 1, 0);
    Input in(1);
    std::vector<float> mic, ref, out(160);
    // Round 0 covers a fresh engine, round 1 the same engine after reset and a new config. The
    // noise runs on between rounds, so only the silence pattern is compared, not the samples.
    for (int round = 0; round < 2; ++round) {
      for (int f = 1; f <= 6; ++f) {
        in.next(mic, ref);
        // Filling with ones makes a frame that was never written show an energy of 160 instead of
        // passing as silence.
        std::fill(out.begin(), out.end(), 1.0f);
        ASSERT_EQ(qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr), 1);
        double energy = 0;
        for (float v : out) energy += v * v;
        // Frames 4 and 6 run without a check on their energy; frame 5 proves that sound does come
        // through once the silent start is over.
        if (f <= 3) {
          EXPECT_EQ(energy, 0.0) << "round " << round << " frame " << f << " agc " << int(agc);
        } else if (f == 5) {
          EXPECT_GT(energy, 0.0) << "round " << round;
        }
      }
      CaptureStdout();
      qorvak_aiot_reset(e.get());
      qorvak_aiot_config(e.get());
      GetCapturedStdout();
    }
  }
}

// opt16k only receives a copy of the resampled channels.
TEST(VoxCore2Engine, Opt16kDoesNotChangeTheResult) {
  qktest::ScopedRoot root;
  EnginePtr a = make_engine(0, 0, 0);
  EnginePtr b = make_engine(0, 0, 0);
  Input in(2);
  std::vector<float> mic, ref, out_a(160), out_b(160), opt(640);
  for (int f = 0; f < 40; ++f) {
    in.next(mic, ref);
    qorvak_aiot_test(a.get(), mic.data(), ref.data(), out_a.data(), opt.data());
    qorvak_aiot_test(b.get(), mic.data(), ref.data(), out_b.data(), nullptr);
    // The comparison is exact, with no tolerance: both engines get identical input and settings,
    // so a single differing sample means that asking for opt16k disturbed the processing.
    ASSERT_EQ(out_a, out_b) << f;
  }
}

// With gain control, third pass and equaliser off, out is the separated
// channel selected_channel three frames late. The separation is replayed
// from the 16 kHz channels the engine hands back, through the replayed
// echo canceller.

TEST(VoxCore2Engine, OutReplaysTheSeparation) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine(0, 0, 0, 0.999f, 1);
  // The replayed separation must carry the same alpha and gamma as the engine, 0.999 from
  // make_engine's argument and 0.8 from set_fields. Likewise the EchoReplay arguments below repeat
  // aecnlp_en 1 and residualecho_min 0.5. Change one side alone and the replay drifts away from
  // the output.
  BssState* bss = arrayProcessBSS_create();
  bss->alpha = 0.999f;
  bss->gamma = 0.8f;
  Input in(2);
  qk::vc2test::EchoReplay echo(1, 0.5f);
  float cancelled[2][160];
  std::vector<float> mic, ref, out(160), opt(640), block(2 * 640), spec(2 * 641 * 2), sep(2 * 640, 0.0f);
  std::vector<std::vector<float>> sep_frames[2];
  int matched[2] = {0, 0};
  for (int f = 1; f <= 60; ++f) {
    in.next(mic, ref);
    qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), opt.data());
    echo.run(opt.data(), cancelled[0]);
    for (int c = 0; c < 2; ++c)
      std::copy(cancelled[c], cancelled[c] + 160, block.begin() + 640 * c + 160 * ((f - 1) % 4));
    // Frames 1 to 4 fill slots 0 to 3 of the 640-sample block, so the separation runs on every
    // fourth frame, when the block is complete. sep keeps its result for the three frames in
    // between.
    if (f % 4 == 0) {
      std::vector<float> work = block;
      arrayProcessBSS_process(bss, work.data(), spec.data(), sep.data());
    }
    // Frame f plays part f % 4 of the newest block, whose first part is
    // the input of frame f - 3 for f = 4, 8, ...
    const int at = 160 * (f % 4);
    // Frame 4 takes samples 0 to 159 of the block just made, frame 5 takes 160 to 319, frame 7 the
    // last part, and frame 8 starts the next block. Frames 1 to 3 store zeros from the initial
    // sep, which keeps index f - 1 in step with the frame number.
    for (int c = 0; c < 2; ++c) sep_frames[c].emplace_back(sep.begin() + 640 * c + at, sep.begin() + 640 * c + at + 160);
    if (f <= 3) continue;
    bool same[2] = {true, true};
    // The test does not know which channel the engine selected, so it accepts either, but the
    // whole frame must match one of them. The tolerance is relative with a small floor: about 1.0
    // at an output of 1000, and 0.001 near zero.
    for (int c = 0; c < 2; ++c)
      for (int n = 0; n < 160; ++n) same[c] = same[c] && std::abs(out[n] - sep_frames[c][f - 1][n]) <= 1e-3f * (1 + std::abs(out[n]));
    ASSERT_TRUE(same[0] || same[1]) << "frame " << f;
    matched[0] += same[0];
    matched[1] += same[1];
  }
  // Frames 4 to 60 are 57 comparisons, each adding at least one match, and two when both channels
  // agree.
  EXPECT_GT(matched[0] + matched[1], 56);
  arrayProcessBSS_free(bss);
}

// The chain is as late as its framing and no later: a click on both
// microphones over faint noise leaves the engine (at 16 kHz, after the
// down-sampler, which opt16k shows) 160 samples late for the echo
// canceller's resynthesis, 1120 for the separation (its overlap-add one
// 640-sample hop, then three frames of play-out), and 160 for each of the
// mask suppressor and the gain control.
TEST(VoxCore2Engine, DelayIsTheFramingAlone) {
  qktest::ScopedRoot root;
  struct Case {
    uint8_t ffns, agc;
    int delay;
  };
  // The expected delays add up stage by stage: 160 + 1120 = 1280 with both stages off, 1440 with
  // the mask suppressor, 1600 with the gain control as well.
  for (const Case c : {Case{0, 0, 1280}, Case{1, 0, 1440}, Case{1, 1, 1600}}) {
    SCOPED_TRACE(testing::Message() << "ffns " << int(c.ffns) << " agc " << int(c.agc));
    EnginePtr e = make_engine(c.agc, c.ffns, 0);
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 30.0f);
    std::vector<float> in16, out16;
    float mic[960], ref[960] = {}, out[160], opt[640];
    constexpr int kClickFrame = 125;  // any phase of the four-frame block
    for (int f = 0; f < 200; ++f) {
      for (int n = 0; n < 480; ++n) {
        mic[n] = d(rng);
        mic[480 + n] = d(rng);
      }
      // The click hits both microphones at the same sample, so the delay can be read whichever
      // channel is put out. At 16000 it towers over noise of deviation 30.
      if (f == kClickFrame) mic[0] = mic[480] = 16000.0f;
      ASSERT_EQ(qorvak_aiot_test(e.get(), mic, ref, out, opt), 1);
      // Only the first 160 values of opt are kept: microphone 0 at 16 kHz, the time base against
      // which the output is measured.
      in16.insert(in16.end(), opt, opt + 160);
      out16.insert(out16.end(), out, out + 160);
    }
    auto peak = [](const std::vector<float>& x, size_t from, size_t to) {
      size_t at = from;
      for (size_t i = from; i < to; ++i)
        if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
      return at;
    };
    // The search spans two frames because the down-sampler's own delay may push the click past the
    // frame it was fed in. Measuring from the click's place in in16 keeps that delay out of the
    // result.
    const size_t click = peak(in16, 160 * kClickFrame, 160 * (kClickFrame + 2));
    EXPECT_EQ(int(peak(out16, click, out16.size()) - click), c.delay);
  }
}

TEST(VoxCore2Engine, ConfigClampsMaskFloorAndFreeTakesNull) {
  qktest::ScopedRoot root;
  struct Case {
    float given, stored;
  };
  for (const Case& c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.5f, 0.5f}}) {
    EnginePtr e = make_engine();
    // make_engine has already run config once, so this is a second config on a live handle. The
    // clamp is read back from the public field itself.
    e->mask_min = c.given;
    CaptureStdout();
    qorvak_aiot_config(e.get());
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(e->mask_min, c.stored);
    EXPECT_NE(log.find("aiot->bf_alpha = 0.999000,\n aiot->bf_gamma = 0.800000,\n aiot->ffns_en = 1,"),
              std::string::npos)
        << log;
  }
  qorvak_aiot_free(nullptr);
}

TEST(VoxCore2Engine, ExportsTheLinkedVoiceActivityDetector) {
  void* h = dlopen((qktest::bin_dir() + "/qorvak_voxcore2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // This has to be fatal: with glibc a null handle means the default search order, so the lookups
  // below would search the test program instead of the library.
  ASSERT_NE(h, nullptr) << dlerror();
  EXPECT_NE(dlsym(h, "WebRtcVad_Create"), nullptr);
  EXPECT_NE(dlsym(h, "qorvak_aiot_test"), nullptr);
  // The engine's own helpers stay inside.
  EXPECT_EQ(dlsym(h, "front_log_print"), nullptr);
  // A C++ function is not found under its plain name, so the helper is looked up under its mangled
  // name too.
  EXPECT_EQ(dlsym(h, "_Z15front_log_printPKcz"), nullptr);
  dlclose(h);
}

double peak_of(const float* x, int n) {
  double p = 0;
  for (int i = 0; i < n; ++i) p = std::max(p, std::abs(static_cast<double>(x[i])));
  return p;
}

TEST(VoxCore2Rates, UpSamplersAndEnable) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine();
  // A 1 kHz sine keeps frequency and amplitude through the speexdsp path.
  std::vector<float> in(160), out(480 * 30);
  for (int f = 0; f < 30; ++f) {
    // The phase runs on across frames through f * 160 + n; restarting it per frame could put steps
    // into the sine and spoil the peak and the crossing count.
    for (int n = 0; n < 160; ++n) in[n] = static_cast<float>(10000 * std::sin(2 * std::numbers::pi * 1000 * (f * 160 + n) / 16000.0));
    resampler_16_48_spx(e.get(), in.data(), out.data() + 480 * f, 1);
  }
  // The first 20 frames are left out so that the resampler has settled. The remaining 4800 samples
  // are 100 ms at 48 kHz, thus 100 cycles of 1 kHz; counting upward crossings gives one per cycle,
  // plus or minus one at the edges.
  const float* tail = out.data() + 480 * 20;
  EXPECT_NEAR(peak_of(tail, 4800), 10000, 200);
  int crossings = 0;
  for (int i = 1; i < 4800; ++i) crossings += tail[i - 1] < 0 && tail[i] >= 0;
  EXPECT_NEAR(crossings, 100, 1);

  // enable other than 1 leaves out untouched.
  for (int enable : {0, 2, -1}) {
    std::vector<float> untouched(480, 7.0f);
    resampler_16_48_spx(e.get(), in.data(), untouched.data(), enable);
    std::vector<short> s_untouched(480, 7);
    std::vector<short> s_in(160, 1000);
    resampler_16_48(e.get(), s_in.data(), s_untouched.data(), enable);
    for (int i = 0; i < 480; ++i) {
      ASSERT_EQ(untouched[i], 7.0f);
      ASSERT_EQ(s_untouched[i], 7);
    }
  }
}

// resampler_16_48 is the library's up-sampler; qorvak_aiot_aec_process
// changes nothing but the bank's down-samplers.
TEST(VoxCore2Rates, SignalLibraryPathsMatchTheLibrary) {
  qktest::ScopedRoot root;
  EnginePtr plain = make_engine();
  EnginePtr busy = make_engine();
  WebRtcSpl_State16khzTo48khz ref_state;
  WebRtcSpl_ResetResample16khzTo48khz(&ref_state);
  std::vector<int32_t> tmp(kWebRtcSplUpTmpWords);
  Input in(3);
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<float> mic, ref, out_a(160), out_b(160);
  std::vector<short> pcm(160), up_a(480), up_b(480), up_ref(480), aec_in(4 * 480);
  for (int f = 0; f < 20; ++f) {
    for (short& s : pcm) s = static_cast<short>(d(rng));
    for (short& s : aec_in) s = static_cast<short>(d(rng));
    // Only busy gets these calls, with both values of the last argument. If they touched the
    // up-sampler or the frame chain, up_b or out_b would part from plain's results in this or a
    // later frame.
    qorvak_aiot_aec_process(busy.get(), aec_in.data(), nullptr, nullptr, f % 2, 1);
    qorvak_aiot_aec_process(busy.get(), aec_in.data(), nullptr, nullptr, 0, 0);
    resampler_16_48(plain.get(), pcm.data(), up_a.data(), 1);
    resampler_16_48(busy.get(), pcm.data(), up_b.data(), 1);
    WebRtcSpl_Resample16khzTo48khz(pcm.data(), up_ref.data(), &ref_state, tmp.data());
    ASSERT_EQ(up_a, up_ref) << f;
    ASSERT_EQ(up_b, up_ref) << f;
    in.next(mic, ref);
    qorvak_aiot_test(plain.get(), mic.data(), ref.data(), out_a.data(), nullptr);
    qorvak_aiot_test(busy.get(), mic.data(), ref.data(), out_b.data(), nullptr);
    ASSERT_EQ(out_a, out_b) << f;
  }
}

TEST(VoxCore2Beam, PresenceExtremesZeroFrameAndUpSampling) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine();
  std::vector<float> zeros(320, 0.0f), all0(161, 0.0f), all1(161, 1.0f);
  std::vector<short> out(480, 5);
  // all0 and all1 hold one presence value for each of 161 bins. With the last argument 0 the call
  // writes 160 samples, so the fill value 5 must survive behind them.
  EXPECT_EQ(qorvak_aiot_beam_process(e.get(), zeros.data(), all0.data(), nullptr, out.data(), 0), 1);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], 0);
  for (int i = 160; i < 480; ++i) ASSERT_EQ(out[i], 5);  // 160 samples only

  std::mt19937 rng(6);
  std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
  WebRtcSpl_State16khzTo48khz ref_state;
  WebRtcSpl_ResetResample16khzTo48khz(&ref_state);
  std::vector<int32_t> tmp(kWebRtcSplUpTmpWords);
  // twin delivers the 16 kHz result, which the library up-sampler turns into what e must deliver
  // at 48 kHz. e has already processed the zero frame and twin has not, so equality also shows
  // that this frame left nothing behind.
  EnginePtr twin = make_engine();
  for (int f = 0; f < 10; ++f) {
    std::vector<float> mics(320);
    for (int n = 0; n < 160; ++n) {
      mics[n] = 4 * d(rng);  // beyond the 16-bit range: saturates
      mics[160 + n] = mics[n];
    }
    const std::vector<float>& presence = f % 2 ? all1 : all0;
    std::vector<short> at16(160), at48(480), expect48(480);
    qorvak_aiot_beam_process(twin.get(), mics.data(), presence.data(), nullptr, at16.data(), 0);
    qorvak_aiot_beam_process(e.get(), mics.data(), presence.data(), nullptr, at48.data(), 1);
    WebRtcSpl_Resample16khzTo48khz(at16.data(), expect48.data(), &ref_state, tmp.data());
    ASSERT_EQ(at48, expect48) << f;
    // The first three frames are exempt from the saturation check; from frame 3 on, both presence
    // extremes must each reach a 16-bit limit.
    if (f > 2) {
      int extremes = 0;
      for (short s : at16) extremes += s == 32767 || s == -32768;
      EXPECT_GT(extremes, 0) << "frame " << f << ": no saturation seen";
    }
  }
}

// Bad samples stop at the echo canceller: its filters reset (the short
// filter logs it), the output stays finite and the separation behind it
// never sees them.
TEST(VoxCore2Engine, BadSamplesStopAtTheCancellerAndOutputStaysFinite) {
  qktest::ScopedRoot root;
  EnginePtr e = make_engine(1, 1, 1);
  Input in(4);
  std::vector<float> mic, ref, out(160);
  std::string log;
  for (int f = 1; f <= 40; ++f) {
    in.next(mic, ref);
    // next() refills both buffers, so each bad value lasts one frame: a microphone fault in frame
    // 9, a reference fault in frame 10. The 30 frames that follow must stay finite as well.
    if (f == 9) mic[100] = std::numeric_limits<float>::quiet_NaN();
    if (f == 10) ref[20] = std::numeric_limits<float>::infinity();
    CaptureStdout();
    qorvak_aiot_test(e.get(), mic.data(), ref.data(), out.data(), nullptr);
    log += GetCapturedStdout();
    for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "frame " << f;
  }
  EXPECT_NE(log.find("The echo canceller started acting funny and got slapped (reset)."), std::string::npos);
  EXPECT_EQ(log.find("bssdiver"), std::string::npos);
}

}  // namespace
