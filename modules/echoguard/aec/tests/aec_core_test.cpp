// The canceller behind its handle interface: result codes, buffering and
// the first output, delay estimation and correction, metrics, and the
// handling of non-finite and out-of-range input.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "aec_core.h"
#include "aec_core_internal.h"
#include "log_capture.h"
#include "test_signals.h"

namespace {

using namespace webrtc;
constexpr int kRate = 16000;
constexpr size_t kCall = 160;  // 10 ms of one 16 kHz band

class Handle {
 public:
  explicit Handle(int rate = kRate) : h_(WebRtcAec_Create()) {
    EXPECT_NE(h_, nullptr);
    if (rate) {
      EXPECT_EQ(WebRtcAec_Init(h_, rate, rate), 0);
    }
  }
  ~Handle() { WebRtcAec_Free(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void* get() const { return h_; }
  AecInstance* inst() const { return static_cast<AecInstance*>(h_); }
  AecCore* core() const { return WebRtcAec_aec_core(h_); }

 private:
  void* h_;
};

AecConfig default_config() {
  return AecConfig{kAecNlpAggressive, kAecFalse, kAecFalse, kAecFalse, 8.0f, 0.0f, 0.75f, 0.85f};
}

struct RunResult {
  std::vector<float> out, lin;
  int nonzero_results = 0;
};

// Feeds far and mic (16 kHz, one band) through the canceller in 10 ms calls.
RunResult run(void* h, const std::vector<float>& far, const std::vector<float>& mic, int test_mode = 0,
        int volume = 50, std::function<void(size_t)> per_call = nullptr) {
  RunResult r;
  r.out.assign(mic.size(), 0.0f);
  r.lin.assign(mic.size(), 0.0f);
  for (size_t p = 0; p + kCall <= mic.size(); p += kCall) {
    r.nonzero_results += WebRtcAec_BufferFarend(h, &far[p], kCall) != 0;
    const float* near[1] = {&mic[p]};
    float* out[1] = {&r.out[p]};
    float* out2[1] = {&r.lin[p]};
    r.nonzero_results += WebRtcAec_Process(h, near, 1, out, out2, kCall, 0, 0, volume, test_mode) != 0;
    if (per_call) per_call(p);
  }
  return r;
}

double erle_last(const std::vector<float>& in, const std::vector<float>& out, double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  return aectest::erle_db(&in[in.size() - n], &out[out.size() - n], n);
}

struct EchoScene {
  std::vector<float> far, mic;
  EchoScene(double seconds, int delay = 160, unsigned seed = 1) {
    far = aectest::speech_like(kRate, seconds, seed);
    mic = aectest::convolve(far, aectest::room_ir(delay, 640, 0.5f, seed + 1));
  }
};

TEST(AecHandle, ResultCodes) {
  Handle fresh(0);  // created, not initialised
  Handle ready;
  float buf[kCall] = {};
  const float* near[3] = {buf, buf, buf};
  float* out[3] = {buf, buf, buf};
  AecMetrics metrics;
  int a = 0, b = 0, status = 0;
  float f = 0.0f;
  AecConfig bad_nlp = default_config(), bad_skew = default_config(), bad_metrics = default_config(),
            bad_logging = default_config(), bad_l = default_config(), bad_h = default_config(),
            nan_l = default_config();
  bad_nlp.nlpMode = 3;
  bad_skew.skewMode = 2;
  bad_metrics.metricsMode = 2;
  bad_logging.delay_logging = 2;
  bad_l.hnlFbIdx_L = 1.5f;
  bad_h.hnlFbIdx_H = -0.1f;
  nan_l.hnlFbIdx_L = NAN;

  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"init_null", [] { return WebRtcAec_Init(nullptr, 16000, 16000); }, 12003},
      {"init_rate_44100", [&] { return WebRtcAec_Init(fresh.get(), 44100, 44100); }, 12004},
      {"init_card_rate_0", [&] { return WebRtcAec_Init(fresh.get(), 16000, 0); }, 12004},
      {"init_card_rate_96001", [&] { return WebRtcAec_Init(fresh.get(), 16000, 96001); }, 12004},
      {"config_uninitialised", [&] { return WebRtcAec_set_config(fresh.get(), default_config()); }, 12002},
      {"config_null", [] { return WebRtcAec_set_config(nullptr, default_config()); }, 12003},
      {"far_uninitialised", [&] { return WebRtcAec_BufferFarend(fresh.get(), buf, 160); }, 12002},
      {"far_null_samples", [&] { return WebRtcAec_BufferFarend(ready.get(), nullptr, 160); }, 12003},
      {"far_null_handle", [&] { return WebRtcAec_BufferFarend(nullptr, buf, 160); }, 12003},
      {"far_100_samples", [&] { return WebRtcAec_BufferFarend(ready.get(), buf, 100); }, 12004},
      {"far_error_80", [&] { return WebRtcAec_GetBufferFarendError(ready.get(), buf, 80); }, 0},
      {"process_out_null_uninitialised",
       [&] { return WebRtcAec_Process(fresh.get(), near, 1, nullptr, out, 160, 0, 0, 50, 0); }, 12003},
      {"process_uninitialised",
       [&] { return WebRtcAec_Process(fresh.get(), near, 1, out, out, 160, 0, 0, 50, 0); }, 12002},
      {"process_near_null",
       [&] { return WebRtcAec_Process(ready.get(), nullptr, 1, out, out, 160, 0, 0, 50, 0); }, 12003},
      {"process_out2_null",
       [&] { return WebRtcAec_Process(ready.get(), near, 1, out, nullptr, 160, 0, 0, 50, 0); }, 12003},
      {"metrics_null_handle", [&] { return WebRtcAec_GetMetrics(nullptr, &metrics); }, -1},
      {"metrics_null", [&] { return WebRtcAec_GetMetrics(ready.get(), nullptr); }, 12003},
      {"metrics_uninitialised", [&] { return WebRtcAec_GetMetrics(fresh.get(), &metrics); }, 12002},
      {"delay_metrics_null", [&] { return WebRtcAec_GetDelayMetrics(ready.get(), nullptr, &b, &f); }, 12003},
      {"delay_metrics_null_fraction",
       [&] { return WebRtcAec_GetDelayMetrics(ready.get(), &a, &b, nullptr); }, 12003},
      {"delay_metrics_uninitialised",
       [&] { return WebRtcAec_GetDelayMetrics(fresh.get(), &a, &b, &f); }, 12002},
      {"echo_status_null", [&] { return WebRtcAec_get_echo_status(ready.get(), nullptr); }, 12003},
      {"echo_status_uninitialised", [&] { return WebRtcAec_get_echo_status(fresh.get(), &status); }, 12002},
      {"echo_status", [&] { return WebRtcAec_get_echo_status(ready.get(), &status); }, 0},
      {"config_nlp_3", [&] { return WebRtcAec_set_config(ready.get(), bad_nlp); }, 12004},
      {"config_skew_2", [&] { return WebRtcAec_set_config(ready.get(), bad_skew); }, 12004},
      {"config_metrics_2", [&] { return WebRtcAec_set_config(ready.get(), bad_metrics); }, 12004},
      {"config_logging_2", [&] { return WebRtcAec_set_config(ready.get(), bad_logging); }, 12004},
      {"config_idx_L_1.5", [&] { return WebRtcAec_set_config(ready.get(), bad_l); }, 12004},
      {"config_idx_H_-0.1", [&] { return WebRtcAec_set_config(ready.get(), bad_h); }, 12004},
      {"config_idx_L_nan", [&] { return WebRtcAec_set_config(ready.get(), nan_l); }, 12004},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

  // Refused configurations left the defaults of Init in place.
  EXPECT_EQ(ready.core()->nlp_mode, kAecNlpAggressive);
  EXPECT_EQ(ready.core()->metrics_mode, 0);
  EXPECT_EQ(ready.core()->hnl_fb_idx_l, 0.75f);
  EXPECT_EQ(ready.core()->hnl_fb_idx_h, 0.85f);
  EXPECT_EQ(ready.inst()->skew_mode, 0);
  EXPECT_EQ(WebRtcAec_aec_core(nullptr), nullptr);

  AecConfig good = default_config();
  good.nlpMode = kAecNlpConservative;
  good.hnlFbIdx_L = 1.0f;
  good.hnlFbIdx_H = 0.0f;
  EXPECT_EQ(WebRtcAec_set_config(ready.get(), good), 0);
  EXPECT_EQ(ready.core()->nlp_mode, kAecNlpConservative);
  EXPECT_EQ(ready.core()->hnl_fb_idx_l, 1.0f);
}

// n = 100 is refused before anything is written or buffered.
TEST(AecHandle, BadSampleCountWritesNothing) {
  Handle h;
  std::vector<float> in(kCall, 100.0f), outv(kCall, -7.0f), linv(kCall, -7.0f);
  const float* near[1] = {in.data()};
  float* out[1] = {outv.data()};
  float* out2[1] = {linv.data()};
  EXPECT_EQ(WebRtcAec_Process(h.get(), near, 1, out, out2, 100, 0, 0, 50, 0), 12004);
  for (size_t i = 0; i < kCall; ++i) ASSERT_TRUE(outv[i] == -7.0f && linv[i] == -7.0f);
  EXPECT_EQ(h.core()->call_count, 0);
}

// At 48 kHz the first call delivers 160 samples of each of the three bands
// (band_count 1 notwithstanding) and of the linear output; the first 48 of
// each are zeros, then the linear output starts with the near end itself
// (the filter is still empty for the first block).
TEST(AecHandle, FirstCallLeadingZerosAllBands) {
  Handle h(48000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  std::vector<std::vector<float>> near(3, std::vector<float>(kCall));
  std::vector<std::vector<float>> out(3, std::vector<float>(kCall, NAN));
  std::vector<float> lin(kCall, NAN), far(kCall);
  for (auto& band : near)
    for (float& v : band) v = std::round(u(rng));
  for (float& v : far) v = u(rng);
  ASSERT_EQ(WebRtcAec_BufferFarend(h.get(), far.data(), kCall), 0);
  const float* near_ptr[3] = {near[0].data(), near[1].data(), near[2].data()};
  float* out_ptr[3] = {out[0].data(), out[1].data(), out[2].data()};
  float* lin_ptr[1] = {lin.data()};
  ASSERT_EQ(WebRtcAec_Process(h.get(), near_ptr, 1, out_ptr, lin_ptr, kCall, 0, 0, 50, 0), 0);
  for (int b = 0; b < 3; ++b)
    for (size_t i = 0; i < kCall; ++i) {
      ASSERT_TRUE(std::isfinite(out[b][i])) << b << ":" << i;
      if (i < 48) {
        ASSERT_EQ(out[b][i], 0.0f) << b << ":" << i;
      }
    }
  for (size_t i = 0; i < 48; ++i) ASSERT_EQ(lin[i], 0.0f);
  for (size_t i = 48; i < 48 + 64; ++i) ASSERT_EQ(lin[i], near[0][i - 48]) << i;
  EXPECT_EQ(h.core()->band_count, 3);
}

// near and out may be the same arrays.
TEST(AecHandle, InPlaceMatchesSeparateBuffers) {
  EchoScene scene(1.0);
  Handle a, b;
  const RunResult separate = run(a.get(), scene.far, scene.mic);
  std::vector<float> inplace = scene.mic, lin(scene.mic.size());
  for (size_t p = 0; p + kCall <= inplace.size(); p += kCall) {
    WebRtcAec_BufferFarend(b.get(), &scene.far[p], kCall);
    float* io[1] = {&inplace[p]};
    float* out2[1] = {&lin[p]};
    ASSERT_EQ(WebRtcAec_Process(b.get(), io, 1, io, out2, kCall, 0, 0, 50, 0), 0);
  }
  EXPECT_EQ(inplace, separate.out);
  EXPECT_EQ(lin, separate.lin);
}

TEST(AecHandle, ProcessBeforeAnyFarEndAndNegativeDelay) {
  Handle h;
  std::vector<float> near(kCall, 500.0f), outv(kCall), linv(kCall);
  const float* np[1] = {near.data()};
  float* op[1] = {outv.data()};
  float* lp[1] = {linv.data()};
  // Each 80-sample frame that starts with less than a frame of far end
  // rewinds rate_mult + 1 = 3 blocks (192 samples), and every frame takes
  // 80: 0 -> 112 -> 32 after the first call, 32 more after each later one.
  const int backlog_after[5] = {32, 64, 96, 128, 160};
  for (int call = 0; call < 5; ++call) {
    ASSERT_EQ(WebRtcAec_Process(h.get(), np, 1, op, lp, kCall, -5, 0, 50, 0), 0);
    for (float v : outv) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(h.core()->far_backlog, backlog_after[call]) << "call " << call;
  }
  EXPECT_EQ(h.inst()->reported_delay, 10);
}

TEST(AecHandle, PreBufferSpaceAndClean) {
  Handle h;
  EXPECT_EQ(WebRtcAec_GetLeftBufferSize(h.get()), 448 - 64);  // rewound for the overlap
  std::vector<float> far(80, 1.0f);
  ASSERT_EQ(WebRtcAec_BufferFarend(h.get(), far.data(), 80), 0);
  // 64 + 80 buffered, one 128-block read, rewound by 64: 80 remain.
  EXPECT_EQ(WebRtcAec_GetLeftBufferSize(h.get()), 448 - 80);
  EXPECT_EQ(h.core()->far_backlog, 80);
  WebRtcAec_CleanBuffer(h.get());
  EXPECT_EQ(WebRtcAec_GetLeftBufferSize(h.get()), 448);
  EXPECT_EQ(WebRtcAec_GetLeftBufferSize(nullptr), 0);
  WebRtcAec_CleanBuffer(nullptr);
}

TEST(AecHandle, DelayMetricsRightAfterInit) {
  Handle h;
  int median = 0, spread = 0;
  float poor = 0.0f;
  ASSERT_EQ(WebRtcAec_GetDelayMetrics(h.get(), &median, &spread, &poor), 0);
  EXPECT_EQ(median, -1);
  EXPECT_EQ(spread, -1);
  EXPECT_EQ(poor, -1.0f);
  h.core()->delay_logging_on = 0;  // only reachable from inside
  EXPECT_EQ(WebRtcAec_GetDelayMetrics(h.get(), &median, &spread, &poor), 12001);
}

struct DelayCase {
  const char* name;
  int delay_blocks;
  bool poor;  // beyond the filter
};
class BulkDelay : public testing::TestWithParam<DelayCase> {};

// The near end is the far end delayed by a whole number of blocks: the
// delay estimator finds it, 4 ms per block at 16 kHz.
TEST_P(BulkDelay, FoundByTheDelayEstimator) {
  const DelayCase& c = GetParam();
  const std::vector<float> far = aectest::speech_like(kRate, 8.0, 5);
  std::vector<float> mic(far.size(), 0.0f);
  const size_t d = static_cast<size_t>(c.delay_blocks) * 64;
  for (size_t i = d; i < mic.size(); ++i) mic[i] = 0.5f * far[i - d];
  Handle h;
  run(h.get(), far, mic);
  int median = 0, spread = 0;
  float poor = 0.0f;
  ASSERT_EQ(WebRtcAec_GetDelayMetrics(h.get(), &median, &spread, &poor), 0);
  EXPECT_NEAR(median, c.delay_blocks * 4, 4);
  EXPECT_LE(spread, 8);
  if (c.poor)
    EXPECT_GT(poor, 0.8f);
  else
    EXPECT_LT(poor, 0.2f);
}

INSTANTIATE_TEST_SUITE_P(Delays, BulkDelay,
                         testing::Values(DelayCase{"inside_filter", 12, false},
                                         DelayCase{"beyond_filter", 40, true}),
                         [](const testing::TestParamInfo<DelayCase>& info) {
                           return std::string(info.param.name);
                         });

// With test mode the far-end buffer follows a stable delay estimate, from
// call 1500 on; without it the buffer is never moved for the estimate.
TEST(AecHandle, TestModeDelayCorrection) {
  const EchoScene scene(22.0, 30 * 64, 7);  // 120 ms: beyond the 80 ms filter
  for (int test_mode : {0, 1}) {
    SCOPED_TRACE(test_mode);
    Handle h;
    int count_at_1499 = -1;
    const RunResult r = run(h.get(), scene.far, scene.mic, test_mode, 50, [&](size_t p) {
      if (p / kCall + 1 == 1499) count_at_1499 = h.core()->correction_count;
    });
    EXPECT_EQ(count_at_1499, 0);
    if (test_mode) {
      EXPECT_GE(h.core()->correction_count, 1);
      EXPECT_NEAR(h.core()->last_applied_delay, 30, 2);
      EXPECT_GT(erle_last(scene.mic, r.lin, 2.0), 10.0);
    } else {
      EXPECT_EQ(h.core()->correction_count, 0);
      EXPECT_LT(erle_last(scene.mic, r.lin, 2.0), 6.0);
    }
  }
}

// A room echo inside the filter: the suppressed output loses most of the
// echo; a near-end-only stretch afterwards passes.
TEST(AecHandle, CancelsEchoAndKeepsNearEnd) {
  const EchoScene scene(6.0);
  const std::vector<float> talker = aectest::speech_like(kRate, 2.0, 99);
  std::vector<float> far = scene.far, mic = scene.mic;
  far.insert(far.end(), talker.size(), 0.0f);
  mic.insert(mic.end(), talker.begin(), talker.end());
  Handle h;
  const RunResult r = run(h.get(), far, mic);
  EXPECT_EQ(r.nonzero_results, 0);
  const size_t echo_end = scene.mic.size();
  const double erle = aectest::erle_db(&mic[echo_end - 2 * kRate], &r.out[echo_end - 2 * kRate], 2 * kRate);
  const double lin_erle = aectest::erle_db(&mic[echo_end - 2 * kRate], &r.lin[echo_end - 2 * kRate], 2 * kRate);
  const double near_loss = erle_last(mic, r.out, 1.5);
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 30.0);
  EXPECT_GT(lin_erle, 15.0);
  EXPECT_LT(std::abs(near_loss), 3.0);
}

TEST(AecHandle, MetricsFollowMetricsMode) {
  const EchoScene scene(10.0);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Handle h;
    AecConfig cfg = default_config();
    cfg.metricsMode = static_cast<int16_t>(mode);
    ASSERT_EQ(WebRtcAec_set_config(h.get(), cfg), 0);
    int echo_seen = 0;
    run(h.get(), scene.far, scene.mic, 0, 50, [&](size_t) {
      int status = -1;
      ASSERT_EQ(WebRtcAec_get_echo_status(h.get(), &status), 0);
      ASSERT_TRUE(status == 0 || status == 1);
      echo_seen += status;
    });
    EXPECT_GT(echo_seen, 0);
    AecMetrics m;
    ASSERT_EQ(WebRtcAec_GetMetrics(h.get(), &m), 0);
    if (mode == 0) {
      for (const AecLevel& l : {m.rerl, m.erl, m.erle, m.aNlp}) {
        EXPECT_EQ(l.instant, -100);
        EXPECT_EQ(l.average, -100);
        EXPECT_EQ(l.max, -100);
        EXPECT_EQ(l.min, -100);
      }
      EXPECT_EQ(m.divergent_filter_fraction, -1.0f);
    } else {
      // Direct path 0.5 and a strong tail: the echo is about as loud as
      // the far end.
      EXPECT_GE(m.erl.average, -5);
      EXPECT_LE(m.erl.average, 10);
      EXPECT_GT(m.erle.average, 15);
      EXPECT_GT(m.aNlp.average, 5);
      EXPECT_EQ(m.rerl.average, m.erl.average + m.erle.average);
      EXPECT_EQ(m.rerl.instant, m.rerl.average);
      EXPECT_LE(m.erle.min, m.erle.max);
      EXPECT_GE(m.divergent_filter_fraction, 0.0f);
      EXPECT_LE(m.divergent_filter_fraction, 1.0f);
    }
  }
}

TEST(AecHandle, SilentFarEndNeverEchoState) {
  const std::vector<float> mic = aectest::speech_like(kRate, 3.0, 4);
  const std::vector<float> far(mic.size(), 0.0f);
  Handle h;
  run(h.get(), far, mic, 0, 50, [&](size_t) {
    int status = -1;
    WebRtcAec_get_echo_status(h.get(), &status);
    ASSERT_EQ(status, 0);
  });
}

// Raw skew values all beyond the plausible range: the estimate fails once,
// 25 + 400 + 1 calls in, with the warning code; the call still processed.
TEST(AecHandle, SkewEstimateFailureWarnsOnce) {
  Handle h;
  AecConfig cfg = default_config();
  cfg.skewMode = kAecTrue;
  ASSERT_EQ(WebRtcAec_set_config(h.get(), cfg), 0);
  std::vector<float> buf(kCall, 0.0f), outv(kCall), linv(kCall);
  const float* np[1] = {buf.data()};
  float* op[1] = {outv.data()};
  float* lp[1] = {linv.data()};
  std::vector<int> warned;
  for (int call = 1; call <= 440; ++call) {
    ASSERT_EQ(WebRtcAec_BufferFarend(h.get(), buf.data(), kCall), 0);
    const int r = WebRtcAec_Process(h.get(), np, 1, op, lp, kCall, 0, 5000, 50, 0);
    if (r != 0) {
      EXPECT_EQ(r, 12050);
      warned.push_back(call);
    }
  }
  EXPECT_EQ(warned, std::vector<int>{426});
  EXPECT_EQ(h.inst()->skew, 0.0f);
  EXPECT_EQ(h.inst()->resample, 0);
}

// Non-finite samples on either end: replaced by zeros, the filter reset,
// logged once; the output stays finite and the canceller recovers.
TEST(AecHandle, NonFiniteInputResetsFilterOnce) {
  LogCapture log;
  const EchoScene scene(10.0);
  std::vector<float> far = scene.far, mic = scene.mic;
  const size_t at = 4 * kRate;
  mic[at + 3] = NAN;
  far[at + kRate / 2] = INFINITY;
  mic[at + kRate] = -INFINITY;
  Handle h;
  const RunResult r = run(h.get(), far, mic);
  for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
  for (float v : r.lin) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(erle_last(mic, r.out, 1.0), 25.0);
  const std::string text = log.text();
  const std::string line = "aec: non-finite input samples replaced by zeros, echo filter reset";
  ASSERT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Samples far outside 16-bit scale overflow the power levels of the
// metrics: the update is skipped instead of stopping the process, the
// output stays within 16 bits, and the canceller works again afterwards.
TEST(AecHandle, OverflowingLevelsSkipMetrics) {
  const EchoScene scene(9.0);
  std::vector<float> far = scene.far, mic = scene.mic;
  for (size_t i = 2 * kRate; i < 3 * kRate; ++i) {
    far[i] = (i % 2 ? 1e30f : -1e30f);
    mic[i] = (i % 3 ? 3e29f : -3e29f);
  }
  Handle h;
  AecConfig cfg = default_config();
  cfg.metricsMode = kAecTrue;
  ASSERT_EQ(WebRtcAec_set_config(h.get(), cfg), 0);
  const RunResult r = run(h.get(), far, mic);
  EXPECT_EQ(r.nonzero_results, 0);
  for (float v : r.out) ASSERT_TRUE(v >= -32768.0f && v <= 32767.0f);
  AecMetrics m;
  ASSERT_EQ(WebRtcAec_GetMetrics(h.get(), &m), 0);
  // No value carries an overflowed level (a muted output may well give
  // an ERLE beyond 100 dB).
  for (const AecLevel& l : {m.rerl, m.erl, m.erle, m.aNlp}) {
    EXPECT_TRUE(l.average >= -100 && l.average <= 1000) << l.average;
    EXPECT_TRUE(l.instant >= -100 && l.instant <= 1000) << l.instant;
  }
  EXPECT_GT(erle_last(mic, r.out, 1.0), 20.0);
}

// At 48 kHz the high bands follow the low band's suppression: echo in all
// bands is removed, a near-end-only stretch passes in all bands.
TEST(AecHandle, ThreeBandsAt48k) {
  const EchoScene scene(6.0);
  const std::vector<float> talker = aectest::speech_like(kRate, 2.0, 77);
  const size_t echo_len = scene.mic.size(), total = echo_len + talker.size();
  std::vector<float> far(total, 0.0f);
  std::vector<std::vector<float>> mic(3, std::vector<float>(total, 0.0f));
  std::copy(scene.far.begin(), scene.far.end(), far.begin());
  std::copy(scene.mic.begin(), scene.mic.end(), mic[0].begin());
  std::copy(talker.begin(), talker.end(), mic[0].begin() + echo_len);
  // High bands: a quieter copy of the low band's content (echo, then talker).
  for (int b = 1; b < 3; ++b)
    for (size_t i = 0; i < total; ++i) mic[b][i] = 0.3f * mic[0][i];

  Handle h(48000);
  std::vector<std::vector<float>> out(3, std::vector<float>(total, 0.0f));
  std::vector<float> lin(total);
  for (size_t p = 0; p + kCall <= total; p += kCall) {
    ASSERT_EQ(WebRtcAec_BufferFarend(h.get(), &far[p], kCall), 0);
    const float* np[3] = {&mic[0][p], &mic[1][p], &mic[2][p]};
    float* op[3] = {&out[0][p], &out[1][p], &out[2][p]};
    float* lp[1] = {&lin[p]};
    ASSERT_EQ(WebRtcAec_Process(h.get(), np, 3, op, lp, kCall, 0, 0, 50, 0), 0);
  }
  const size_t win = 2 * kRate;
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    for (float v : out[b]) ASSERT_TRUE(v >= -32768.0f && v <= 32767.0f);
    EXPECT_GT(aectest::erle_db(&mic[b][echo_len - win], &out[b][echo_len - win], win), 20.0);
    const size_t near_from = echo_len + kRate / 2;
    EXPECT_LT(std::abs(aectest::erle_db(&mic[b][near_from], &out[b][near_from], total - near_from)),
              3.0);
  }
}

}  // namespace
