// MDF linear stage: pass-through with a silent far end, convergence on a
// room echo (next to speexdsp's own canceller), reset flags, saturation
// hold, control requests and recovery from a non-finite state.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>

#include <math.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mdf.h"
#include "test_signals.h"

namespace {

using webrtc::MdfState;
constexpr int kN = 64;
constexpr int kFilter = 1280;
constexpr int kRate = 16000;

struct MdfDeleter {
  void operator()(MdfState* st) const { webrtc::mdf_state_destroy(st); }
};
using MdfPtr = std::unique_ptr<MdfState, MdfDeleter>;

MdfPtr make_mdf() {
  MdfPtr st(webrtc::mdf_state_create(kN, kFilter));
  int rate = kRate;
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfSetSamplingRate, &rate), 0);
  return st;
}

float round16(float t) {
  if (t < -32767.5f) return -32768.0f;
  if (t > 32766.5f) return 32767.0f;
  return floorf(t + 0.5f);
}

// Runs whole blocks of near/far through the stage; returns the output.
std::vector<float> run(MdfState* st, const std::vector<float>& near, const std::vector<float>& far) {
  std::vector<float> out(near.size(), 0.0f);
  for (size_t b = 0; b + kN <= near.size(); b += kN) {
    int f1 = 0, f2 = 0;
    webrtc::mdf_cancel_block(st, &near[b], &far[b], &out[b], &f1, &f2);
  }
  return out;
}

// A far end with a room echo that fits the 80 ms filter (by default 10 ms
// delay and a 40 ms tail).
struct EchoScene {
  std::vector<float> far, mic;
  explicit EchoScene(double seconds, unsigned seed = 1, int delay = 160, int tail = 640) {
    far = aectest::speech_like(kRate, seconds, seed);
    mic = aectest::convolve(far, aectest::room_ir(delay, tail, 0.5f, seed + 1));
  }
};

TEST(Mdf, SilentFarEndPassesNearEndRounded) {
  MdfPtr st = make_mdf();
  std::vector<float> near(kN * 50), far(kN * 50, 0.0f);
  const float fractions[] = {0.0f, 0.25f, -0.25f, 0.75f};
  for (size_t i = 0; i < near.size(); ++i)
    near[i] = static_cast<float>((static_cast<int>(i * 7919) % 60000) - 30000) + fractions[i % 4];
  near[100] = 40000.0f;  // beyond 16 bits: limited
  near[101] = -40000.0f;
  near[102] = 32767.4f;
  const std::vector<float> out = run(st.get(), near, far);
  for (size_t i = 0; i < near.size(); ++i) ASSERT_EQ(out[i], round16(near[i])) << i;

  std::vector<int> taps(kFilter, 1);
  ASSERT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfGetImpulseResponse, taps.data()), 0);
  for (int t : taps) ASSERT_EQ(t, 0);
}

struct SceneCase {
  const char* name;
  unsigned seed;
  int delay, tail;  // samples at 16 kHz
};
class MdfConvergence : public testing::TestWithParam<SceneCase> {};

TEST_P(MdfConvergence, FindsTheEchoPathLikeSpeexdsp) {
  const SceneCase& c = GetParam();
  EchoScene scene(6.0, c.seed, c.delay, c.tail);
  MdfPtr st = make_mdf();
  const std::vector<float> out = run(st.get(), scene.mic, scene.far);
  const size_t last = scene.mic.size() - kRate;
  const double ours = aectest::erle_db(&scene.mic[last], &out[last], kRate);

  SpeexEchoState* ref = speex_echo_state_init(kN, kFilter);
  int rate = kRate;
  speex_echo_ctl(ref, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> m16(scene.mic.size()), f16(scene.far.size()), o16(scene.mic.size());
  for (size_t i = 0; i < m16.size(); ++i) {
    m16[i] = static_cast<int16_t>(std::clamp(scene.mic[i], -32768.0f, 32767.0f));
    f16[i] = static_cast<int16_t>(std::clamp(scene.far[i], -32768.0f, 32767.0f));
  }
  for (size_t b = 0; b + kN <= m16.size(); b += kN)
    speex_echo_cancellation(ref, &m16[b], &f16[b], &o16[b]);
  std::vector<float> ref_out(o16.begin(), o16.end());
  const double speex = aectest::erle_db(&scene.mic[last], &ref_out[last], kRate);

  // The impulse response has its main tap at the echo delay.
  std::vector<int> taps(kFilter), ref_taps(kFilter);
  ASSERT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfGetImpulseResponse, taps.data()), 0);
  speex_echo_ctl(ref, SPEEX_ECHO_GET_IMPULSE_RESPONSE, ref_taps.data());
  auto peak = [](const std::vector<int>& v) {
    size_t p = 0;
    for (size_t i = 1; i < v.size(); ++i)
      if (std::abs(v[i]) > std::abs(v[p])) p = i;
    return p;
  };
  speex_echo_state_destroy(ref);

  RecordProperty("erle_db", std::to_string(ours));
  RecordProperty("speexdsp_erle_db", std::to_string(speex));
  // speexdsp's two-path canceller is the reference for the filter it finds;
  // its ERLE (higher, thanks to its foreground filter) is reported only.
  EXPECT_GT(ours, 20.0) << "speexdsp reaches " << speex << " dB";
  EXPECT_NEAR(static_cast<double>(peak(taps)), c.delay, 2.0);
  EXPECT_NEAR(static_cast<double>(peak(taps)), static_cast<double>(peak(ref_taps)), 2.0);
  EXPECT_EQ(st->adapted, 1);
}

INSTANTIATE_TEST_SUITE_P(Rooms, MdfConvergence,
                         testing::Values(SceneCase{"direct", 1, 0, 640},
                                         SceneCase{"delay10ms", 2, 160, 640},
                                         SceneCase{"delay20ms", 3, 320, 480}),
                         [](const testing::TestParamInfo<SceneCase>& info) {
                           return std::string(info.param.name);
                         });

struct ResetCase {
  const char* name;
  int flag1, flag2;
};
class MdfReset : public testing::TestWithParam<ResetCase> {};

// A raised flag clears the weights before the echo estimate of the same
// call (zero estimate: the error is the pre-emphasised near end) and is
// cleared; the correlations and the adapted state carry on.
TEST_P(MdfReset, ClearsFilterBeforeEstimate) {
  EchoScene scene(3.0);
  MdfPtr st = make_mdf();
  run(st.get(), scene.mic, scene.far);
  ASSERT_EQ(st->adapted, 1);

  int f1 = GetParam().flag1, f2 = GetParam().flag2;
  const size_t b = scene.mic.size() / 2 / kN * kN;
  float out[kN];
  const float near_mem = st->near_mem;
  webrtc::mdf_cancel_block(st.get(), &scene.mic[b], &scene.far[b], out, &f1, &f2);
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
  float prev = near_mem;
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(st->y[kN + i], 0.0f) << i;  // echo estimate
    EXPECT_FLOAT_EQ(st->e[kN + i], scene.mic[b + i] - 0.9f * prev) << i;
    prev = scene.mic[b + i];
  }
  EXPECT_EQ(st->adapted, 1);
  EXPECT_NE(st->leak, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Flags, MdfReset,
                         testing::Values(ResetCase{"first", 1, 0}, ResetCase{"second", 0, 7},
                                         ResetCase{"both", 1, 1}),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                           return std::string(info.param.name);
                         });

// Only blocks 0 and (calls mod 19) + 1 are touched by the constraint; the
// others change only through the update, which a saturated near end skips
// for that call.
TEST(Mdf, SaturatedNearEndSkipsThatUpdateOnly) {
  EchoScene scene(2.0);
  MdfPtr st = make_mdf();
  const size_t warm = scene.mic.size() / 2 / kN * kN;
  run(st.get(), std::vector<float>(scene.mic.begin(), scene.mic.begin() + warm),
      std::vector<float>(scene.far.begin(), scene.far.begin() + warm));

  auto untouched_block = [&](int calls_after) {  // neither 0 nor the constrained one
    const int constrained = calls_after % (st->M - 1) + 1;
    return constrained == 5 ? 6 : 5;
  };
  auto block_changes = [&](const float* near, size_t b) {
    const int j = untouched_block(st->mdf_calls + 1);
    std::vector<float> before(st->W + j * st->S, st->W + (j + 1) * st->S);
    float out[kN];
    webrtc::mdf_cancel_block(st.get(), near, &scene.far[b], out, nullptr, nullptr);
    return !std::equal(before.begin(), before.end(), st->W + j * st->S);
  };

  size_t b = warm;
  std::vector<float> loud(scene.mic.begin() + b, scene.mic.begin() + b + kN);
  loud[10] = 32000.0f;
  EXPECT_FALSE(block_changes(loud.data(), b));
  EXPECT_EQ(st->saturation_hold, 0);
  b += kN;
  EXPECT_TRUE(block_changes(&scene.mic[b], b));
  b += kN;
  loud.assign(scene.mic.begin() + b, scene.mic.begin() + b + kN);
  loud[3] = -32000.0f;
  EXPECT_FALSE(block_changes(loud.data(), b));
  b += kN;
  loud.assign(scene.mic.begin() + b, scene.mic.begin() + b + kN);
  loud[3] = 31999.0f;
  EXPECT_TRUE(block_changes(loud.data(), b));
}

TEST(Mdf, ControlRequests) {
  MdfPtr st(webrtc::mdf_state_create(kN, kFilter));
  SpeexEchoState* ref = speex_echo_state_init(kN, kFilter);
  int v = 0, r = 0;
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfGetSamplingRate, &v), 0);
  EXPECT_EQ(v, 8000);
  EXPECT_FLOAT_EQ(st->spec_smooth, 64.0f / 8000.0f);

  const int requests[] = {SPEEX_ECHO_GET_FRAME_SIZE, SPEEX_ECHO_GET_SAMPLING_RATE,
                          SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE};
  int rate = kRate;
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfSetSamplingRate, &rate), 0);
  speex_echo_ctl(ref, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  for (int req : requests) {
    SCOPED_TRACE(req);
    EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), req, &v), 0);
    EXPECT_EQ(speex_echo_ctl(ref, req, &r), 0);
    EXPECT_EQ(v, r);
  }
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfGetImpulseResponseSize, &v), 0);
  EXPECT_EQ(v, 1280);
  EXPECT_FLOAT_EQ(st->spec_smooth, 0.004f);
  EXPECT_FLOAT_EQ(st->corr_rate, 0.008f);

  testing::internal::CaptureStderr();
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), 26, &v), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: Unknown speex_echo_ctl request:  26\n");
  EXPECT_EQ(webrtc::speex_echo_ctl(st.get(), webrtc::kMdfGetFrameSize, nullptr), -1);
  speex_echo_state_destroy(ref);
}

TEST(Mdf, InitialBlockStepDecaysAndSumsToPointEight) {
  MdfPtr st(webrtc::mdf_state_create(kN, kFilter));
  ASSERT_EQ(st->M, 20);
  double sum = 0.0;
  for (int j = 0; j < st->M; ++j) {
    sum += st->block_step[j];
    if (j > 0) {
      EXPECT_LT(st->block_step[j], st->block_step[j - 1]);
    }
  }
  EXPECT_NEAR(sum, 0.8, 1e-5);
  EXPECT_NEAR(st->block_step[1] / st->block_step[0], std::exp(-2.4 / 20), 1e-5);
  EXPECT_EQ(webrtc::mdf_state_create(0, kFilter), nullptr);
  EXPECT_EQ(webrtc::mdf_state_create(kN, 0), nullptr);
}

// A non-finite state (here from a NaN sample fed straight to the stage)
// resets the adaptive state once, mutes that block and is logged once; the
// filter then converges again.
TEST(Mdf, RecoversFromNonFiniteState) {
  LogCapture log;
  EchoScene scene(6.0);
  MdfPtr st = make_mdf();
  const size_t half = scene.mic.size() / 2 / kN * kN;
  std::vector<float> mic = scene.mic;
  mic[half + 5] = NAN;
  mic[half + kN + 5] = INFINITY;
  const std::vector<float> out = run(st.get(), mic, scene.far);
  for (int i = 0; i < 2 * kN; ++i) EXPECT_EQ(out[half + i], 0.0f);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  const size_t last = mic.size() - kRate;
  EXPECT_GT(aectest::erle_db(&mic[last], &out[last], kRate), 20.0);
  const std::string text = log.text();
  const std::string line = "mdf: non-finite filter state, adaptive filter reset";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line));
}

}  // namespace
