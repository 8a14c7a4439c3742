// The voice-separation engine: high-pass, detector input, reference
// channels, the separated path's delay, bad samples and allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "captured_stdout.h"
#include "echo_signals.h"
#include "io_counter.h"
#include "log_capture.h"
#include "qk_highpass.h"
#include "unmixer_bss.h"
#include "unmixer_engine.h"

namespace {

using namespace qk::unmixer;

// Runs the whole engine frame by frame through its C interface, with planar two-channel buffers of
// 48 kHz audio, and also checks two of its helpers, the high-pass and the 16-bit conversion, on
// their own. This owner creates the engine, fills in a full configuration and applies it, keeping
// what was printed meanwhile. A silent reference is how the tests steer frames onto the separated
// path. The tests that count allocations or file calls prepare their input first and call the
// process function directly, since the frame helper allocates its result.
struct Engine {
  explicit Engine(float dis = 0.5f) {
    // Capture starts before the engine is created and ends even if creation fails, so stdout is
    // restored either way.
    qktest::CaptureStdout();
    aiot = qorvak_aiot_init(dis);
    if (aiot) {
      aiot->aec_nlpMode = 0;
      aiot->aec_alpha_dts = 0.9f;
      aiot->aec_hnlFbIdx_L = 0.8f;
      aiot->aec_hnlFbIdx_H = 0.85f;
      aiot->bf_alpha = 0.999f;
      aiot->bf_gamma = 0.8f;
      aiot->bf_chgamma = 0.998f;
      aiot->bf_chfrq = 1200;
      aiot->vad_mode = 0;
      aiot->alpha_y12 = 0.5f;
      aiot->band_edge = 80.0f;
      aiot->gamma_post = 0.998f;
      aiot->cohth = 0.8f;
      qorvak_aiot_config(aiot);
    }
    printed = qktest::GetCapturedStdout();
  }
  // Also runs after a failed creation, with a null handle, which NullHandleIsIgnored covers. The
  // handle has one owner, so an Engine must not be copied.
  ~Engine() { qorvak_aiot_free(aiot); }
  std::vector<float> frame(const std::vector<float>& near, const std::vector<float>& far) {
    std::vector<float> out(2 * kFrame48);
    EXPECT_EQ(qorvak_aiot_process(aiot, near.data(), far.data(), out.data()), 1);
    return out;
  }
  AiotHandle* aiot = nullptr;
  std::string printed;
};

// Joins frame f of two continuous signals into the engine's layout, a first and then b. Both must
// hold at least (f + 1) * kFrame48 samples.
std::vector<float> planar(const std::vector<float>& a, const std::vector<float>& b, size_t f) {
  std::vector<float> x(2 * kFrame48);
  std::copy_n(a.begin() + long(f * kFrame48), kFrame48, x.begin());
  std::copy_n(b.begin() + long(f * kFrame48), kFrame48, x.begin() + kFrame48);
  return x;
}

TEST(UnmixerEngine, CreationPrintsTheCancellerSetUp) {
  Engine e;
  ASSERT_NE(e.aiot, nullptr);
  EXPECT_NE(e.printed.find("WebRtcAec_Init successful\n"), std::string::npos) << e.printed;
  EXPECT_NE(e.printed.find("WebRtcAec_set_config successful\n"), std::string::npos) << e.printed;
  EXPECT_EQ(e.printed.find("failed"), std::string::npos) << e.printed;
}

// The section against the bilinear Butterworth high-pass at 100 Hz.
TEST(UnmixerEngine, HighPassIsTheButterworthSectionThreeDecibelsDownAtOneHundredHertz) {
  // The tangent pre-warps the cutoff so that the digital filter is 3 dB down at exactly 100 Hz.
  // These three checks only confirm the design numbers; the filter itself is run in the loop
  // below.
  const double K = std::tan(std::numbers::pi * 100.0 / 16000.0);
  const double norm = 1.0 + std::sqrt(2.0) * K + K * K;
  EXPECT_NEAR(1.0 / norm, 0.9726139, 1e-6);
  EXPECT_NEAR(-2.0 * (K * K - 1.0) / norm, 1.9444777, 1e-6);
  EXPECT_NEAR((1.0 - std::sqrt(2.0) * K + K * K) / norm, 0.9459779, 1e-6);

  struct Case {
    double hz, db, tol;
  };
  // A second-order Butterworth passes 1 / (1 + (100 / f)^4) of the power: 1/2 at 100 Hz is -3.01
  // dB, and 1/17 at 50 Hz is -12.3 dB. The 0 Hz case uses only its frequency, as it takes the
  // separate -60 dB check.
  for (const Case c : {Case{100.0, -3.0103, 0.01}, Case{50.0, -12.3, 0.2}, Case{1000.0, 0.0, 0.01}, Case{0.0, -200, 0}}) {
    SCOPED_TRACE(c.hz);
    float state[3] = {};
    std::vector<float> x(32000);
    // A cosine, not a sine, so that 0 Hz gives a constant 1000 and not silence, which would leave
    // nothing to divide by.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(1000.0 * std::cos(2.0 * std::numbers::pi * c.hz * double(i) / 16000.0));
    // The state carries over between the blocks of 160, so 200 calls filter one continuous signal.
    for (size_t at = 0; at < x.size(); at += 160) qk::dsp::highpass100_16k(&x[at], 160, state);
    double in = 0, out = 0;
    // Only the second half is measured, after the start-up transient. The input is computed again
    // because the filter overwrote x.
    for (size_t i = 16000; i < x.size(); ++i) {
      const double r = 1000.0 * std::cos(2.0 * std::numbers::pi * c.hz * double(i) / 16000.0);
      in += r * r;
      out += double(x[i]) * x[i];
    }
    const double db = 10.0 * std::log10(std::max(out, 1e-30) / in);
    if (c.hz == 0.0)
      EXPECT_LT(db, -60.0);
    else
      EXPECT_NEAR(db, c.db, c.tol);
  }
}

TEST(UnmixerEngine, DetectorInputSaturatesToSixteenBits) {
  const float in[] = {32768.0f, 40000.0f, -32769.0f, -1e9f, 1.9f, -1.9f, 32767.4f,
                      std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  // Fractions are cut towards zero (1.9 gives 1, -1.9 gives -1), values out of range stop at the
  // limits, infinity counts as too large and NaN becomes 0.
  const int16_t want[] = {32767, 32767, -32768, -32768, 1, -1, 32767, 0, 32767};
  int16_t got[9];
  to_pcm16(in, 9, got);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << in[i];
}

TEST(UnmixerEngine, SecondReferenceChannelIsNotRead) {
  const auto far = echotest::speech_like(60 * kFrame48, 11, 0.2f);
  const auto m0 = echotest::speech_like(60 * kFrame48, 12, 0.1f);
  const auto m1 = echotest::speech_like(60 * kFrame48, 13, 0.1f);
  const auto other = echotest::speech_like(60 * kFrame48, 14, 0.3f);
  // The engines get the same microphones and the same first reference channel; only the second
  // channel differs, silent against speech. Comparing exactly, frame by frame, names the first
  // frame where it had any effect.
  Engine a, b;
  for (size_t f = 0; f < 60; ++f) {
    const auto near = planar(m0, m1, f);
    const auto ref_a = planar(far, std::vector<float>(far.size(), 0.0f), f);
    const auto ref_b = planar(far, other, f);
    ASSERT_EQ(a.frame(near, ref_a), b.frame(near, ref_b)) << f;
  }
}

// With a silent reference every frame takes the separated path: the first
// frame is the initial silence and the output follows the microphones 30 ms
// late (plus the resamplers' and canceller's own delay).
TEST(UnmixerEngine, SilentReferenceGivesTheSeparatedSignalLater) {
  const size_t frames = 200;
  std::vector<float> m0(frames * kFrame48), m1(frames * kFrame48);
  for (size_t i = 0; i < m0.size(); ++i) {
    m0[i] = 0.2f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    m1[i] = 0.8f * m0[i];
  }
  const std::vector<float> zeros(2 * kFrame48, 0.0f);
  Engine e(0.05f);
  std::vector<float> out0;
  for (size_t f = 0; f < frames; ++f) {
    const auto out = e.frame(planar(m0, m1, f), zeros);
    if (f == 0) {
      for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    out0.insert(out0.end(), out.begin(), out.begin() + kFrame48);
  }
  // The first sound leaves the engine at least 30 ms after it came in.
  size_t first = 0;
  while (first < out0.size() && std::fabs(out0[first]) < 1e-3f) ++first;
  EXPECT_GE(first, size_t(3 * kFrame48));
  double level = 0;
  // A fully silent output would pass the delay check, as `first` would run to the end; the energy
  // of the second half catches that.
  for (size_t i = out0.size() / 2; i < out0.size(); ++i) level += double(out0[i]) * out0[i];
  EXPECT_GT(level, 0.0);
}

TEST(UnmixerEngine, NanMicrophoneSampleLeavesLaterOutputFinite) {
  const size_t frames = 120;
  const auto far = echotest::speech_like(frames * kFrame48, 21, 0.2f);
  auto m0 = echotest::speech_like(frames * kFrame48, 22, 0.1f);
  auto m1 = echotest::speech_like(frames * kFrame48, 23, 0.1f);
  // The bad samples fall in frame 10 of one microphone and frame 40 of the other. Checking starts
  // at frame 45, so the frames just after them may still be affected, but nothing may stay in the
  // engine's state.
  m0[10 * kFrame48 + 7] = std::numeric_limits<float>::quiet_NaN();
  m1[40 * kFrame48 + 3] = std::numeric_limits<float>::infinity();
  // An active and a silent reference are both tried, so that the echo path and the separated path
  // each have to recover.
  for (bool silent_ref : {false, true}) {
    SCOPED_TRACE(silent_ref);
    Engine e;
    for (size_t f = 0; f < frames; ++f) {
      const auto ref = silent_ref ? std::vector<float>(2 * kFrame48, 0.0f) : planar(far, far, f);
      const auto out = e.frame(planar(m0, m1, f), ref);
      if (f < 45) continue;
      for (float v : out) ASSERT_TRUE(std::isfinite(v)) << "frame " << f;
    }
  }
}

TEST(UnmixerEngine, NothingAllocatesPerFrame) {
  const size_t frames = 60;
  const auto far = echotest::speech_like(frames * kFrame48, 31, 0.2f);
  const auto m = echotest::speech_like(frames * kFrame48, 32, 0.1f);
  Engine e;
  std::vector<float> out(2 * kFrame48);
  std::vector<std::vector<float>> near, ref;
  for (size_t f = 0; f < frames; ++f) {
    near.push_back(planar(m, m, f));
    // Alternate active and silent stretches so the separation runs too.
    ref.push_back((f / 10) % 2 ? std::vector<float>(2 * kFrame48, 0.0f) : planar(far, far, f));
  }
  // Counting is switched on only after the engine and all inputs exist, and off before the check,
  // so that set-up and the test framework's own allocations stay out.
  qktest::g_allocations = 0;
  // The frames run on this thread; the log writer may allocate meanwhile.
  qktest::CountThisThreadOnly this_thread_only;
  qktest::g_counting = true;
  for (size_t f = 0; f < frames; ++f) qorvak_aiot_process(e.aiot, near[f].data(), ref[f].data(), out.data());
  qktest::g_counting = false;
  EXPECT_EQ(qktest::g_allocations.load(), 0);
}

// Both microphones the same: each separation block diverges and logs it
// (a module-host DEBUG line) without file work on the calling thread.
TEST(UnmixerEngine, DivergenceLinesReachTheLogFileWithoutFileWorkOnTheCaller) {
  const size_t frames = 60;
  const auto m = echotest::speech_like(frames * kFrame48, 32, 0.1f);
  Engine e;
  std::vector<float> out(2 * kFrame48), silent(2 * kFrame48, 0.0f);
  std::vector<std::vector<float>> near;
  for (size_t f = 0; f < frames; ++f) near.push_back(planar(m, m, f));
  LogCapture log(LOG_DEBUG);
  {
    // The counter lives in its own block so that it ends before log.text() is called.
    qktest::CountIo count;
    for (size_t f = 0; f < frames; ++f) qorvak_aiot_process(e.aiot, near[f].data(), silent.data(), out.data());
  }
  EXPECT_EQ(qktest::g_io_calls.load(), 0) << "last: " << qktest::g_io_last.load();
  const std::string text = log.text();
  std::vector<int> blocks;
  // The marker is 14 characters long, so at + 14 is the first digit of the block number, and atoi
  // stops at the space after it.
  for (size_t at = text.find("] diver frm = "); at != std::string::npos; at = text.find("] diver frm = ", at + 1))
    blocks.push_back(std::atoi(text.c_str() + at + 14));
  ASSERT_FALSE(blocks.empty()) << text;
  // Numbers must run 1, 2, 3 without gaps or repeats, so a lost or doubled line shows here as well
  // as in the count below.
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], int(i) + 1) << text;
  // One line for each full hop of 16 kHz input; the division drops a last hop that is not yet
  // full.
  EXPECT_EQ(blocks.size(), frames * kFrame16 / kBssHop) << text;
}

TEST(UnmixerEngine, NullHandleIsIgnored) {
  std::vector<float> x(2 * kFrame48, 0.1f), out(2 * kFrame48, 0.0f);
  // A null handle returns 1, the same value that frame() expects from a normal call, so the result
  // does not tell the two apart.
  EXPECT_EQ(qorvak_aiot_process(nullptr, x.data(), x.data(), out.data()), 1);
  qorvak_aiot_config(nullptr);
  qorvak_aiot_free(nullptr);
}

}  // namespace
