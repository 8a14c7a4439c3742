// WebRTC-based canceller: parameters, delay line, channel pairing,
// pass-through and echo removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ThreeBandFilterBank.h"
#include "WebAec.h"
#include "echo_signals.h"

namespace {

using echotest::kFrame;

ModuleConfig web_config(int mics, const std::string& param = "{}", int rate = 48000, int frame = kFrame) {
  ModuleConfig c;
  c.samplerate = rate;
  c.mic_num = mics;
  c.ref_num = 2;
  c.module_frame_ms = 10;
  c.module_frame_size = frame;
  c.module_name = "qorvak_echoguard";
  c.param = param;
  return c;
}

struct Outputs {
  std::vector<std::vector<float>> linear, nlp;
  std::vector<float> ref0, ref1;
};

// mics[m], ref0, ref1: whole signals, a multiple of the frame long.
Outputs run_web(CWebAec& aec, const std::vector<std::vector<float>>& mics, const std::vector<float>& ref0,
                const std::vector<float>& ref1) {
  const size_t frames = ref0.size() / kFrame;
  Outputs o;
  o.linear.assign(mics.size(), std::vector<float>(frames * kFrame));
  o.nlp = o.linear;
  std::vector<float> m(mics.size() * kFrame), r(2 * kFrame);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < mics.size(); ++c) std::memcpy(&m[c * kFrame], &mics[c][f * kFrame], kFrame * 4);
    std::memcpy(&r[0], &ref0[f * kFrame], kFrame * 4);
    std::memcpy(&r[kFrame], &ref1[f * kFrame], kFrame * 4);
    aec.run(m.data(), r.data());
    for (size_t c = 0; c < mics.size(); ++c) {
      std::memcpy(&o.linear[c][f * kFrame], aec.linear_output() + c * kFrame, kFrame * 4);
      std::memcpy(&o.nlp[c][f * kFrame], aec.nlp_output() + c * kFrame, kFrame * 4);
    }
    o.ref0.insert(o.ref0.end(), aec.ref_output(), aec.ref_output() + kFrame);
    o.ref1.insert(o.ref1.end(), aec.ref_output() + kFrame, aec.ref_output() + 2 * kFrame);
  }
  return o;
}

// Lag (0..max) at which b best matches a delayed copy of a.
int best_lag(const std::vector<float>& a, const std::vector<float>& b, int max) {
  int best = 0;
  double best_c = -1e300;
  for (int lag = 0; lag <= max; ++lag) {
    double c = 0;
    for (size_t n = size_t(lag); n < b.size(); ++n) c += double(a[n - size_t(lag)]) * b[n];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

TEST(CWebAec, ParametersFromOwnMemberOrTopLevel) {
  struct Case {
    const char* name;
    std::string param;
    int add_delay, nlp_mode, test_mode;
  } cases[] = {
      {"defaults", "{}", 0, 0, 0},
      {"top level: no delay, nlp applied", R"({"aec_addDelayms":20,"aec_nlpMode":1,"testMode":1})", 0, 1, 0},
      {"own member", R"({"qorvak_echoguard":{"aec_addDelayms":20,"aec_nlpMode":2,"testMode":1}})", 20, 2, 1},
      {"negative delay clamped", R"({"qorvak_echoguard":{"aec_addDelayms":-30}})", 0, 0, 0},
      {"huge delay clamped", R"({"qorvak_echoguard":{"aec_addDelayms":100000}})", qk::echoguard::kMaxAddDelayMs, 0,
       0},
      {"wrong type keeps the default", R"({"qorvak_echoguard":{"aec_addDelayms":"20","aec_nlpMode":1}})", 0, 1, 0},
      {"not json", "{oops", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWebAec aec;
    aec.Init(web_config(1, c.param));
    EXPECT_TRUE(aec.initialised());
    EXPECT_EQ(aec.add_delay_ms(), c.add_delay);
    EXPECT_EQ(aec.nlp_mode(), c.nlp_mode);
    EXPECT_EQ(aec.test_mode(), c.test_mode);
    EXPECT_EQ(aec.delay_line_length(), (c.add_delay + 10) * 48);
    EXPECT_EQ(aec.volume(), 40);
  }
}

TEST(CWebAec, VolumeIsBroughtToItsRange) {
  CWebAec aec;
  aec.Init(web_config(1));
  aec.update_param(R"({"qorvak_echoguard":{"volume_value":150}})");
  EXPECT_EQ(aec.volume(), 100);
  aec.update_param(R"({"qorvak_echoguard":{"volume_value":-3}})");
  EXPECT_EQ(aec.volume(), 0);
  aec.update_param(R"({"qorvak_echoguard":{"volume_value":70}})");
  aec.update_param("{broken");
  aec.update_param(R"({"other":{"volume_value":20}})");
  EXPECT_EQ(aec.volume(), 70);
}

// Another rate, or another frame size, leaves the canceller uninitialised:
// both outputs carry the microphone, the reference output the reference.
TEST(CWebAec, UnsupportedFormatsPassThrough) {
  struct Case {
    int rate, frame;
  } cases[] = {{44100, 441}, {16000, 160}, {48000, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    CWebAec aec;
    aec.Init(web_config(2, "{}", c.rate, c.frame));
    EXPECT_FALSE(aec.initialised());
    std::vector<float> mic(2 * size_t(c.frame)), ref(2 * size_t(c.frame));
    for (size_t i = 0; i < mic.size(); ++i) {
      mic[i] = 0.25f * std::sin(0.01f * float(i));
      ref[i] = 0.5f * std::cos(0.02f * float(i));
    }
    const std::vector<float> mic_copy = mic;
    aec.run(mic.data(), ref.data());
    EXPECT_EQ(0, memcmp(aec.linear_output(), mic_copy.data(), mic.size() * 4));
    EXPECT_EQ(0, memcmp(aec.nlp_output(), mic_copy.data(), mic.size() * 4));
    EXPECT_EQ(0, memcmp(aec.ref_output(), ref.data(), ref.size() * 4));
  }
}

// One microphone still gets both reference channels in its reference
// output (the buffer is sized for what is copied).
TEST(CWebAec, OneMicrophoneKeepsBothReferenceChannels) {
  CWebAec aec;
  aec.Init(web_config(1));
  ASSERT_EQ(aec.ref_output_channels(), 2);
  std::vector<float> ref0 = echotest::speech_like(3 * kFrame, 1), ref1 = echotest::speech_like(3 * kFrame, 2);
  std::vector<float> mic(3 * kFrame, 0.0f);
  Outputs o = run_web(aec, {mic}, ref0, ref1);
  EXPECT_EQ(o.ref0, ref0);
  EXPECT_EQ(o.ref1, ref1);
}

// Both microphones are cancelled against reference 0: a different
// reference 1 changes the reference output and nothing else.
TEST(CWebAec, ReferenceOneOnlyReachesTheReferenceOutput) {
  const size_t frames = 50;
  std::vector<float> far = echotest::speech_like(frames * kFrame, 3);
  std::vector<float> echo = echotest::convolve(far, echotest::room(100, 600, 0.4f, 4));
  std::vector<float> other = echotest::speech_like(frames * kFrame, 5);
  CWebAec a, b;
  a.Init(web_config(2));
  b.Init(web_config(2));
  Outputs oa = run_web(a, {echo, echo}, far, far);
  Outputs ob = run_web(b, {echo, echo}, far, other);
  EXPECT_EQ(oa.linear, ob.linear);
  EXPECT_EQ(oa.nlp, ob.nlp);
  EXPECT_EQ(oa.linear[0], oa.linear[1]) << "same input, same reference, same result";
  EXPECT_NE(oa.ref1, ob.ref1);
}

// An extra delay of 20 ms shifts both outputs by 960 samples.
TEST(CWebAec, AddedDelayShiftsTheOutputs) {
  const size_t frames = 40;
  std::vector<float> near = echotest::speech_like(frames * kFrame, 6, 0.1f, false);
  std::vector<float> silent(frames * kFrame, 0.0f);
  CWebAec plain, delayed;
  plain.Init(web_config(1));
  delayed.Init(web_config(1, R"({"qorvak_echoguard":{"aec_addDelayms":20}})"));
  ASSERT_EQ(delayed.add_delay_ms(), 20);
  Outputs p = run_web(plain, {near}, silent, silent);
  Outputs d = run_web(delayed, {near}, silent, silent);
  EXPECT_EQ(best_lag(p.linear[0], d.linear[0], 2000), 960);
  EXPECT_EQ(best_lag(p.nlp[0], d.nlp[0], 2000), 960);
  // Without far end the linear output is the microphone, 48 band samples
  // (144 full-band samples) late in the canceller plus 48 through the band
  // split.
  EXPECT_NEAR(best_lag(near, p.linear[0], 400), 192, 4);
}

// With nothing playing, the canceller's own stages leave the near end
// alone: both outputs equal the microphone sent through the three-band
// split and merge by themselves, the linear output 144 samples later (the
// canceller's 48 band samples) and the NLP output one 64-sample block
// (192 samples) later still. What the near end loses with a silent far end
// is the band split's, which is not transparent: speech comes back at about
// 12 dB SI-SDR, the same as through the split alone.
TEST(CWebAec, SilentReferenceAddsNothingToTheBandSplit) {
  const size_t frames = 300;
  const size_t n = frames * kFrame;
  std::vector<float> near = echotest::speech_like(n, 11, 0.1f);
  std::vector<float> silent(n, 0.0f);
  CWebAec aec;
  aec.Init(web_config(1));
  Outputs o = run_web(aec, {near}, silent, silent);

  qk::echoguard::ThreeBandFilterBank bank(kFrame);
  std::vector<float> split(n);
  float bands[3][kFrame / 3];
  float* b[3] = {bands[0], bands[1], bands[2]};
  for (size_t f = 0; f < frames; ++f) {
    bank.Analysis(&near[f * kFrame], b);
    bank.Synthesis(b, &split[f * kFrame]);
  }

  struct Case {
    const char* output;
    const std::vector<float>& out;
    size_t lag;
  } cases[] = {{"linear", o.linear[0], 144}, {"nlp", o.nlp[0], 144 + 192}};
  const size_t from = 50 * kFrame;  // past the first blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    double err = 0, sig = 0;
    for (size_t i = from; i + c.lag < n; ++i) {
      const double d = double(c.out[i + c.lag]) - double(split[i]);
      err += d * d;
      sig += double(split[i]) * double(split[i]);
    }
    EXPECT_GT(echotest::db(sig / err), 60.0);
  }
}

// Far-end-only echo in a room: after convergence the echo is gone from
// the NLP output and much reduced on the linear output.
TEST(CWebAec, RemovesRoomEcho) {
  const size_t frames = 800;
  std::vector<float> far = echotest::speech_like(frames * kFrame, 7, 0.15f);
  std::vector<std::vector<float>> echo;
  for (int m = 0; m < 2; ++m)
    echo.push_back(echotest::convolve(far, echotest::room(240 + 24 * m, 1200, 0.5f, 8 + unsigned(m))));
  CWebAec aec;
  aec.Init(web_config(2));
  Outputs o = run_web(aec, echo, far, far);
  for (int m = 0; m < 2; ++m) {
    const size_t from = 400 * kFrame, n = frames * kFrame - from;
    const double in = echotest::energy(&echo[size_t(m)][from], n);
    const double lin = echotest::energy(&o.linear[size_t(m)][from], n);
    const double nlp = echotest::energy(&o.nlp[size_t(m)][from], n);
    EXPECT_GT(echotest::db(in / lin), 6.0) << "microphone " << m;
    EXPECT_GT(echotest::db(in / nlp), 20.0) << "microphone " << m;
  }
}

}  // namespace
