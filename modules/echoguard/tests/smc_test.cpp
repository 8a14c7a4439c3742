// SMC echo canceller: arena, delay lines, transforms, delay estimator and
// the canceller as a whole.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SmcAec.h"
#include "echo_signals.h"
#include "qk_packedfft.h"
#include "captured_stdout.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

using namespace qk::smc;
using echotest::kFrame;

// The frame length is passed apart from the rate, while module_frame_ms stays 10, so the two must
// be changed together: 441 samples go with 44100 Hz. module_name is also the key under which
// volume_doc puts its value; a document under another key leaves the volume alone.
ModuleConfig smc_config(int mics, int refs, int rate = 48000, int frame = kFrame) {
  ModuleConfig c;
  c.samplerate = rate;
  c.mic_num = mics;
  c.ref_num = refs;
  c.module_frame_ms = 10;
  c.module_frame_size = frame;
  c.module_name = "qorvak_echoguard";
  return c;
}

// The value goes into the text unchecked, so a test can send one beyond the range, such as 150.
std::string volume_doc(int v) {
  return "{\"qorvak_echoguard\":{\"volume_value\":" + std::to_string(v) + "}}";
}

// Runs a canceller over planar-by-frame signals: mics[m] and refs[r] are
// whole signals; returns the linear, NLP and echo outputs per microphone.
struct CancelOutput {
  std::vector<std::vector<float>> linear, nlp, echo;
};
// The canceller must already be initialised for mics.size() microphones. The frame count comes
// from mics[0], so every other signal must be at least as long, and samples after the last whole
// frame are dropped. State carries on from whatever the canceller processed before.
CancelOutput run_canceller(CSmcAec& aec, const std::vector<std::vector<float>>& mics,
                  const std::vector<std::vector<float>>& refs) {
  const size_t frames = mics[0].size() / kFrame;
  CancelOutput out;
  out.linear.assign(mics.size(), std::vector<float>(frames * kFrame));
  out.nlp = out.echo = out.linear;
  std::vector<float> m(mics.size() * kFrame), r(2 * kFrame);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < mics.size(); ++c) std::memcpy(&m[c * kFrame], &mics[c][f * kFrame], kFrame * 4);
    // run() writes the delayed reference back into this buffer, so without clearing it a channel
    // that has no signal in refs would be fed the previous frame's output.
    std::fill(r.begin(), r.end(), 0.0f);
    for (size_t c = 0; c < refs.size() && c < 2; ++c) std::memcpy(&r[c * kFrame], &refs[c][f * kFrame], kFrame * 4);
    aec.run(m.data(), r.data());
    for (size_t c = 0; c < mics.size(); ++c) {
      // Channels lie one after another, so channel c starts at c * kFrame; the 4 is the size of a
      // float in bytes.
      std::memcpy(&out.linear[c][f * kFrame], aec.linear_output() + c * kFrame, kFrame * 4);
      std::memcpy(&out.nlp[c][f * kFrame], aec.nlp_output() + c * kFrame, kFrame * 4);
      std::memcpy(&out.echo[c][f * kFrame], aec.ref_output() + c * kFrame, kFrame * 4);
    }
  }
  return out;
}

TEST(SmcArena, OverflowFailsEveryLaterAllocation) {
  // The 64 spare bytes leave room for moving the base up to a 64-byte boundary, which a vector of
  // bytes does not promise.
  std::vector<uint8_t> block(4096 + 64);
  SmcArena arena;
  arena.init(block.data(), block.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.heap_base) % 64, 0u);
  auto* a = static_cast<uint8_t*>(arena.alloc(1000, 64));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(a[999], 0);
  auto* b = static_cast<uint8_t*>(arena.alloc(10, 4));
  ASSERT_NE(b, nullptr);
  EXPECT_GE(b, a + 1000);

  qktest::CaptureStdout();
  // 1 << 20 is 1048576 bytes, far more than the 4160-byte block, so the request cannot fit at any
  // alignment.
  EXPECT_EQ(arena.alloc(1 << 20, 64), nullptr);
  const std::string printed = qktest::GetCapturedStdout();
  EXPECT_NE(printed.find("Qorvak: heap alloc error, heap overflow occurred!"), std::string::npos);
  EXPECT_EQ(arena.error, kArenaHeapOverflow);
  // Four bytes would still fit, as little more than 1000 of the block's bytes were handed out. The
  // null therefore comes from the recorded error and not from lack of room.
  EXPECT_EQ(arena.alloc(4, 4), nullptr) << "the arena stays failed";
}

TEST(SmcDelayLine, ConversionSaturatesAndDelayIsExact) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767}, {2.0f, 32767}, {-1.0f, -32768}, {-3.0f, -32768}, {0.5f, 16384},
               {-1.5f / 32768.0f, -1}, {0.99f / 32768.0f, 0}, {NAN, 0}};
  // The scale is 32768, so 0.5 gives 16384 and 1.0 would give 32768, which is held at 32767.
  // Fractions are cut towards zero: -1.5 steps give -1 and 0.99 of a step gives 0. NaN becomes 0.
  for (const Case& c : cases) EXPECT_EQ(to_int16_saturated(c.in), c.out) << c.in;

  std::vector<uint8_t> block(1 << 18);
  SmcArena arena;
  arena.init(block.data(), block.size());
  for (int delay : {0, 1, 96, 7999, 8000}) {
    SCOPED_TRACE(delay);
    SmcDelayLine line;
    ASSERT_TRUE(line.init(&arena, kDelayLineCapacity, delay));
    for (int n = 0; n < 20000; ++n) {
      // The ramp starts at 1, so a zero can only be the line's initial silence, and its 20000
      // values are all different, so an error of one sample shows. With a delay of 96, the output
      // is 0 at n = 95, 1 at n = 96 and 2 at n = 97.
      const int16_t out = line.process(int16_t(n % 30000 + 1));
      const int expect = n >= delay ? (n - delay) % 30000 + 1 : 0;
      ASSERT_EQ(out, expect) << n;
    }
  }
  SmcDelayLine line;
  ASSERT_TRUE(line.init(&arena, kDelayLineCapacity, 0));
  // A delay longer than the line can hold is cut to the capacity instead of being refused.
  line.set_delay(9600);
  EXPECT_EQ(line.delay, kDelayLineCapacity);
}

TEST(SmcFft, ForwardAndInverseMatchTheDft) {
  qk::pfft::Plan* plan = qk::pfft::init(960);
  ASSERT_NE(plan, nullptr);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(960), scratch(960), back(960);
  for (float& v : x) v = u(rng);
  std::vector<Cpx> X(481);
  Qorvak_spxfft_float(plan, x.data(), X.data(), scratch.data());
  // These bins are compared with a directly summed, unscaled DFT in double precision. Bin 480 is
  // left out because the transform returns zero there whatever the signal holds.
  for (int k : {0, 1, 7, 100, 479}) {
    std::complex<double> ref = 0;
    for (int n = 0; n < 960; ++n) ref += double(x[size_t(n)]) * std::polar(1.0, -2 * M_PI * k * n / 960.0);
    EXPECT_NEAR(X[size_t(k)].re, ref.real(), 1e-3) << k;
    EXPECT_NEAR(X[size_t(k)].im, ref.imag(), 1e-3) << k;
  }
  EXPECT_EQ(X[480].re, 0.0f);
  EXPECT_EQ(X[480].im, 0.0f);
  // Without the Nyquist bin the inverse gives x minus its Nyquist part.
  std::complex<double> nyq = 0;
  // At the Nyquist frequency the DFT factor is +1 for even n and -1 for odd n, so the coefficient
  // is a plain alternating sum.
  for (int n = 0; n < 960; ++n) nyq += double(x[size_t(n)]) * ((n & 1) ? -1.0 : 1.0);
  // The forward transform is unscaled, yet the result is compared with x itself, so the factor
  // 1/960 belongs to the inverse.
  Qorvak_spxifft_float(plan, X.data(), back.data());
  for (int n = 0; n < 960; ++n)
    ASSERT_NEAR(back[size_t(n)], x[size_t(n)] - nyq.real() / 960.0 * ((n & 1) ? -1.0 : 1.0), 1e-5) << n;
  qk::pfft::destroy(plan);
}

// The estimator against spectra whose microphone copies the reference a
// known number of frames later.
class SmcDelayEstimatorTest : public testing::Test {
 protected:
  // The estimator is set up from the arena, which hands out memory inside block_, so the order
  // here matters and block_ must not be resized afterwards. A max_lag of 50 frames of 10 ms covers
  // 500 ms, well beyond the largest lag tested, 30.
  void SetUp() override {
    block_.resize(kArenaBytes);
    arena_.init(block_.data(), block_.size());
    ASSERT_EQ(qor_delay_init(&est_, &arena_, 48000, kFrame), 0);
    ASSERT_EQ(est_.max_lag, 50);
  }
  // Independent random bins make a frame resemble itself and no other, so only the true lag lines
  // up. The generator is taken by reference so that successive calls give different frames.
  std::vector<Cpx> spectrum(std::mt19937& rng, float level) {
    std::normal_distribution<float> g(0, level);
    std::vector<Cpx> s(481);
    for (Cpx& c : s) c = {g(rng), g(rng)};
    return s;
  }
  std::vector<uint8_t> block_;
  SmcArena arena_;
  SmcDelayEstimator est_;
};

TEST_F(SmcDelayEstimatorTest, FindsTheLagOfTheMicrophone) {
  for (int lag : {0, 3, 12, 30}) {
    SCOPED_TRACE(lag);
    // One estimator serves all four lags, so its frame count goes back to zero before a new
    // sequence starts.
    est_.count = 0;
    std::mt19937 rng(unsigned(lag + 1));
    std::vector<std::vector<Cpx>> s;
    // The reference reads up to index 199 + lag, hence the extra frames.
    for (int i = 0; i < 200 + lag; ++i) s.push_back(spectrum(rng, 1.0f));
    int result = kNoEstimate;
    qktest::CaptureStdout();
    for (int j = 0; j < 200; ++j) {
      // reference frame j is s[j + lag]; the microphone hears it lag frames later
      const int r = est_.estimate(s[size_t(j)].data(), s[size_t(j + lag)].data());
      // The first 199 calls must report nothing; the answer comes with the 200th frame. For lag
      // 12, reference frame 20 is s[32], which the microphone receives at j = 32.
      if (j < 199) {
        ASSERT_EQ(r, kNoEstimate);
      }
      result = r;
    }
    qktest::GetCapturedStdout();
    EXPECT_EQ(result, lag);
  }
}

TEST_F(SmcDelayEstimatorTest, SilentWindowGivesNoEstimate) {
  std::vector<Cpx> silent(481, Cpx{0, 0});
  // Starts at 0, which is a valid lag, so the check passes only if the estimator itself returns
  // kNoEstimate.
  int result = 0;
  qktest::CaptureStdout();
  for (int j = 0; j < 200; ++j) result = est_.estimate(silent.data(), silent.data());
  qktest::GetCapturedStdout();
  EXPECT_EQ(result, kNoEstimate);
}

// At other rates the canceller hands the input through: microphones to
// the NLP and linear outputs, the reference to the reference output.
TEST(CSmcAec, OtherRatesPassThrough) {
  CSmcAec aec;
  aec.Init(smc_config(2, 2, 44100, 441));
  EXPECT_FALSE(aec.initialised());
  std::vector<float> mic(2 * 441), ref(2 * 441);
  for (size_t i = 0; i < mic.size(); ++i) {
    // Values differ from sample to sample and have the opposite sign to the microphones, so a
    // swapped channel or output would fail the byte comparison.
    mic[i] = 0.001f * float(i);
    ref[i] = -0.002f * float(i);
  }
  aec.run(mic.data(), ref.data());
  EXPECT_EQ(0, memcmp(aec.linear_output(), mic.data(), mic.size() * 4));
  EXPECT_EQ(0, memcmp(aec.nlp_output(), mic.data(), mic.size() * 4));
  EXPECT_EQ(0, memcmp(aec.ref_output(), ref.data(), ref.size() * 4));

  // One microphone, two references: the one-channel reference output takes
  // only what fits.
  CSmcAec one;
  one.Init(smc_config(1, 2, 44100, 441));
  one.run(mic.data(), ref.data());
  EXPECT_EQ(one.ref_output_channels(), 1);
  EXPECT_EQ(0, memcmp(one.ref_output(), ref.data(), 441 * 4));
}

TEST(CSmcAec, VolumeSwitchesSelectionAndIsRangeChecked) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(2, 2));
  ASSERT_TRUE(aec.initialised());
  EXPECT_NE(qktest::GetCapturedStdout().find("heap used = "), std::string::npos);
  std::vector<float> mic(2 * kFrame, 0.01f), ref(2 * kFrame, 0.01f);

  // The cases sit on both sides of the switch: 29 still selects 0, and 30 already selects 1, in
  // both filters.
  struct Case {
    int volume;
    int select;
  } cases[] = {{0, 0}, {29, 0}, {30, 1}, {31, 1}, {100, 1}};
  for (const Case& c : cases) {
    aec.update_param(volume_doc(c.volume).c_str());
    aec.run(mic.data(), ref.data());
    EXPECT_EQ(aec.core()->volume, c.volume);
    EXPECT_EQ(aec.core()->filter_a->select, c.select) << c.volume;
    EXPECT_EQ(aec.core()->filter_b->select, c.select) << c.volume;
  }
  // A volume beyond the range reaches the core at its bound.
  qktest::CaptureStdout();
  aec.update_param(volume_doc(150).c_str());
  // The value is brought into range without the error text being printed: 150 simply becomes 100.
  EXPECT_EQ(qktest::GetCapturedStdout().find("setVolumeData is error"), std::string::npos);
  EXPECT_EQ(aec.volume(), 100);
  EXPECT_EQ(aec.core()->volume, 100);
  // Another module's key and broken texts change nothing.
  aec.update_param("{\"other\":{\"volume_value\":40}}");
  aec.update_param("{not json");
  aec.update_param("{\"qorvak_echoguard\":{\"volume_value\":\"loud\"}}");
  EXPECT_EQ(aec.volume(), 100);
}

// Reference 1 runs 96 samples behind reference 0 until a delay estimate;
// the delayed samples are written back into the caller's buffer.
TEST(CSmcAec, SecondReferenceStartsNinetySixSamplesLate) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(2, 2));
  qktest::GetCapturedStdout();
  std::vector<float> sig = echotest::speech_like(3 * kFrame, 5);
  std::vector<float> delayed0, delayed1;
  for (int f = 0; f < 3; ++f) {
    std::vector<float> mic(2 * kFrame, 0.0f), ref(2 * kFrame);
    std::copy(sig.begin() + f * kFrame, sig.begin() + (f + 1) * kFrame, ref.begin());
    std::copy(sig.begin() + f * kFrame, sig.begin() + (f + 1) * kFrame, ref.begin() + kFrame);
    aec.run(mic.data(), ref.data());
    delayed0.insert(delayed0.end(), ref.begin(), ref.begin() + kFrame);
    delayed1.insert(delayed1.end(), ref.begin() + kFrame, ref.end());
  }
  for (size_t n = 0; n < delayed0.size(); ++n) {
    // The delay lines hold 16-bit samples, so even the undelayed reference comes back quantised:
    // 0.1 becomes 3276 / 32768, about 0.09998. Such values are exact in a float, which allows the
    // comparison for equality.
    const float q = float(to_int16_saturated(sig[n])) / 32768.0f;
    ASSERT_EQ(delayed0[n], q) << n;
    // The delay runs across frame borders: sample 480, the first of the second frame, must be
    // sig[384] from the first.
    ASSERT_EQ(delayed1[n], n >= 96 ? float(to_int16_saturated(sig[n - 96])) / 32768.0f : 0.0f) << n;
  }
}

// More microphones than references: the extra microphones are suppressed
// against reference 0; more references than the module hands over are not
// read. Everything stays inside the buffers and the arena.
TEST(CSmcAec, ChannelCountsBeyondTheReferences) {
  struct Case {
    int mics, refs;
  } cases[] = {{3, 2}, {4, 1}, {1, 4}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mics << " mics, " << c.refs << " refs");
    CSmcAec aec;
    qktest::CaptureStdout();
    aec.Init(smc_config(c.mics, c.refs));
    aec.update_param(volume_doc(50).c_str());
    qktest::GetCapturedStdout();
    ASSERT_TRUE(aec.initialised());
    // The core works with one or two references whatever is configured: 0 becomes 1 and 4 becomes
    // 2. With 3 microphones and 2 references, microphone 2 has no partner and falls back to
    // reference 0.
    EXPECT_EQ(aec.core()->R, std::clamp(c.refs, 1, 2));
    EXPECT_EQ(aec.core()->ref_for_mic(c.mics - 1), c.mics - 1 < aec.core()->R ? c.mics - 1 : 0);
    std::vector<float> sig = echotest::speech_like(size_t(c.mics) * kFrame, 3);
    for (int f = 0; f < 5; ++f) {
      std::vector<float> mic = sig, ref(2 * kFrame);
      std::copy(sig.begin(), sig.begin() + kFrame, ref.begin());
      std::copy(sig.begin(), sig.begin() + kFrame, ref.begin() + kFrame);
      aec.run(mic.data(), ref.data());
    }
    EXPECT_EQ(aec.ref_output_channels(), c.mics);
  }
}

TEST(CSmcAec, OutputsCarryNothingAboveEightKilohertz) {
  CSmcAec aec;
  qktest::CaptureStdout();
  aec.Init(smc_config(1, 1));
  qktest::GetCapturedStdout();
  aec.update_param(volume_doc(50).c_str());
  const size_t frames = 60;
  std::vector<float> mic(frames * kFrame), far = echotest::speech_like(frames * kFrame, 9, 0.05f, false);
  for (size_t n = 0; n < mic.size(); ++n) mic[n] = 0.3f * std::sin(2 * M_PI * 12000.0 * double(n) / 48000.0);
  CancelOutput out = run_canceller(aec, {mic}, {far});
  // A 12 kHz tone is a full-band sinusoid of period 4 samples: correlate.
  for (auto* sig : {&out.linear[0], &out.nlp[0], &out.echo[0]}) {
    double c = 0, s = 0;
    // The first 10 frames are skipped so that the start-up does not count. Using both cosine and
    // sine finds the tone at any phase.
    for (size_t n = 10 * kFrame; n < sig->size(); ++n) {
      c += (*sig)[n] * std::cos(2 * M_PI * 0.25 * double(n));
      s += (*sig)[n] * std::sin(2 * M_PI * 0.25 * double(n));
    }
    // The sum covers 50 of the 60 frames but is divided by the full length, so the input tone of
    // 0.3 would measure about 0.125. The limit lies roughly 62 dB below that.
    EXPECT_LT(std::sqrt(c * c + s * s) / double(sig->size()), 1e-4);
  }
}

// Samples the module boundary would have cleaned (NaN, infinities) or that
// overflow the state (1e30) reach the canceller directly: it starts afresh,
// says so once, and cancels the echo again afterwards.
TEST(CSmcAec, NonFiniteStateResetsTheCancellerOnce) {
  const size_t frames = 400, burst = 150;
  const std::vector<float> far = echotest::speech_like(frames * kFrame, 11, 0.2f);
  const std::vector<float> mic = echotest::convolve(far, echotest::room(40, 600, 0.5f, 3));
  struct Case {
    const char* name;
    float bad;
  } cases[] = {{"nan", std::nanf("")}, {"infinity", INFINITY}, {"huge", 1e30f}};
  // Measures the last 100 frames against the undamaged microphone signal, so the burst does not
  // enter the figure. The burst is in frame 150 and the measurement starts at frame 300, which
  // leaves about 150 frames to adapt again. The floor of 1e-20 avoids dividing by zero.
  auto tail_reduction_db = [&](const CancelOutput& out) {
    const size_t from = (frames - 100) * kFrame;
    return echotest::db(echotest::energy(mic.data() + from, mic.size() - from) /
                        std::max(echotest::energy(out.linear[0].data() + from, mic.size() - from), 1e-20));
  };
  CSmcAec clean;
  qktest::CaptureStdout();
  clean.Init(smc_config(1, 1));
  qktest::GetCapturedStdout();
  clean.update_param(volume_doc(50).c_str());
  const double clean_db = tail_reduction_db(run_canceller(clean, {mic}, {far}));
  EXPECT_GT(clean_db, 10.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LOG_WARN);
    CSmcAec aec;
    qktest::CaptureStdout();
    aec.Init(smc_config(1, 1));
    qktest::GetCapturedStdout();
    aec.update_param(volume_doc(50).c_str());
    std::vector<float> bad_mic = mic, bad_far = far;
    // Twenty samples within a single frame, 72100 to 72119, are spoiled in both the microphone and
    // the reference.
    for (size_t n = burst * kFrame + 100; n < burst * kFrame + 120; ++n) bad_mic[n] = bad_far[n] = c.bad;
    const CancelOutput out = run_canceller(aec, {bad_mic}, {bad_far});
    for (auto* sig : {&out.linear[0], &out.nlp[0], &out.echo[0]})
      for (size_t n = 0; n < sig->size(); ++n) ASSERT_TRUE(std::isfinite((*sig)[n])) << "sample " << n;
    // The log capture is new for each case, so the count of one applies to a single burst; a reset
    // repeated on later frames would raise it.
    EXPECT_EQ(qktest::count_of(log.text(), "SMC canceller: non-finite state, canceller reset"), 1);
    // The allowance is relative to the undisturbed run: if that reaches 20 dB, the disturbed one
    // must exceed 14 dB.
    EXPECT_GT(tail_reduction_db(out), clean_db - 6.0);
  }
}

}  // namespace
