// Our skew estimator and linear resampler against the ones the system's
// libwebrtc-audio-processing exports, on the same data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "aec_resampler.h"

extern "C" {
// These prototypes are written by hand, and C linkage carries no parameter types, so a signature
// that differs from the library's would still link and then misbehave at run time.
void* WebRtcAec_CreateResampler();
int WebRtcAec_InitResampler(void* inst, int device_rate);
void WebRtcAec_FreeResampler(void* inst);
int WebRtcAec_GetSkew(void* inst, int raw_skew, float* skew_est);
void WebRtcAec_ResampleLinear(void* inst, const float* in, size_t size, float skew, float* out,
                              size_t* size_out);
}

namespace {

// Owns one library instance for the length of a scope, so a failed ASSERT that returns early still
// frees it. Don't copy it: both copies would free the same handle.
struct SystemResampler {
  void* inst = WebRtcAec_CreateResampler();
  ~SystemResampler() { WebRtcAec_FreeResampler(inst); }
};

struct SkewCase {
  const char* name;
  int rate;
  int base;        // typical raw value
  int spread;      // uniform jitter around it
  int outlier;     // every 17th value (0: none)
};

class SkewEstimate : public testing::TestWithParam<SkewCase> {};

TEST_P(SkewEstimate, SameAsSystemLibrary) {
  const SkewCase& c = GetParam();
  SystemResampler sys;
  ASSERT_NE(sys.inst, nullptr);
  WebRtcAec_InitResampler(sys.inst, c.rate);
  webrtc::AecResampler ours;
  ours.Init(c.rate);

  std::mt19937 rng(11);
  std::uniform_int_distribution<int> jitter(-c.spread, c.spread);
  // Both start from the same arbitrary value, so a call in which only one side writes its estimate
  // shows up as a difference.
  float sys_est = 123.0f, our_est = 123.0f;
  for (int call = 0; call < 450; ++call) {
    int raw = c.base + jitter(rng);
    // Replaces the value after the jitter is drawn, so the random sequence stays in step. Calls 0,
    // 17, 34 and so on up to 442 are hit, 27 of the 450.
    if (c.outlier && call % 17 == 0) raw = c.outlier;
    SCOPED_TRACE(call);
    const int sys_err = WebRtcAec_GetSkew(sys.inst, raw, &sys_est);
    const int our_err = ours.GetSkew(raw, &our_est);
    ASSERT_EQ(our_err, sys_err);
    ASSERT_EQ(our_est, sys_est);  // bit for bit
  }
}

// The generated test names come from the name field, so each must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkewEstimate,
    testing::Values(SkewCase{"steady", 48000, 12, 3, 0},
                    SkewCase{"negative_drift", 44100, -25, 10, 0},
                    SkewCase{"with_outliers", 48000, 5, 2, 900},
                    SkewCase{"all_beyond_limit", 16000, 5000, 100, 0},  // no estimate: -1
                    SkewCase{"zero", 8000, 0, 0, 0}),
    [](const testing::TestParamInfo<SkewCase>& info) { return std::string(info.param.name); });

TEST(ResampleLinear, SameAsSystemLibrary) {
  const float skews[] = {0.0f, 0.01f, -0.02f, 0.37f, -0.5f, 1.0f};
  for (float skew : skews) {
    SCOPED_TRACE(skew);
    // A fresh pair for each skew keeps state from leaking between skews, while the 60 calls below
    // share one pair, so anything carried from block to block is compared too.
    SystemResampler sys;
    WebRtcAec_InitResampler(sys.inst, 48000);
    webrtc::AecResampler ours;
    ours.Init(48000);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-30000.0f, 30000.0f);
    for (int call = 0; call < 60; ++call) {
      // Sizes run 80, 160, 160, 80 and so on, so the block length changes in both directions
      // between calls.
      const size_t n = call % 3 == 0 ? 80 : 160;
      std::vector<float> in(n);
      for (float& v : in) v = u(rng);
      // Neither function is told the capacity, so the buffers must hold the longest possible
      // output.
      std::vector<float> sys_out(webrtc::kMaxResampledLen, -1.0f), our_out(sys_out);
      size_t sys_count = 0, our_count = 0;
      WebRtcAec_ResampleLinear(sys.inst, in.data(), n, skew, sys_out.data(), &sys_count);
      ours.ResampleLinear(in.data(), n, skew, our_out.data(), &our_count);
      // Has to stop the test on a mismatch, because the loop below uses the library's count for
      // both buffers.
      ASSERT_EQ(our_count, sys_count) << "call " << call;
      for (size_t i = 0; i < sys_count; ++i) ASSERT_EQ(our_out[i], sys_out[i]) << call << ":" << i;
    }
  }
}

}  // namespace
