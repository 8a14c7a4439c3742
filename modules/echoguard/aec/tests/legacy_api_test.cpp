// Checks the prototypes of webrtc_legacy_api.h against what the system's
// libwebrtc-audio-processing really does.
#include <gtest/gtest.h>

#include <math.h>

#include <numbers>
#include <random>
#include <vector>

#include "aec_core_internal.h"  // aec_rdft_setup
#include "webrtc_legacy_api.h"

namespace {

TEST(LegacyRingBuffer, WriteReadMoveAndInit) {
  RingBuffer* rb = WebRtc_CreateBuffer(8, sizeof(int));
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(WebRtc_available_read(rb), 0u);
  EXPECT_EQ(WebRtc_available_write(rb), 8u);

  const int in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(WebRtc_WriteBuffer(rb, in, 6), 6u);
  EXPECT_EQ(WebRtc_WriteBuffer(rb, in + 6, 4), 2u);  // only the free space is written
  EXPECT_EQ(WebRtc_available_read(rb), 8u);

  int out[8] = {};
  EXPECT_EQ(WebRtc_ReadBuffer(rb, nullptr, out, 3), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);

  // Moves are limited to what can be read or rewound.
  EXPECT_EQ(WebRtc_MoveReadPtr(rb, -5), -3);
  EXPECT_EQ(WebRtc_MoveReadPtr(rb, 20), 8);
  EXPECT_EQ(WebRtc_MoveReadPtr(rb, -2), -2);

  // A read that wraps is copied into the caller's array and pointed at it.
  EXPECT_EQ(WebRtc_WriteBuffer(rb, in, 6), 6u);  // write position wraps
  WebRtc_MoveReadPtr(rb, 1);
  void* ptr = nullptr;
  EXPECT_EQ(WebRtc_ReadBuffer(rb, &ptr, out, 7), 7u);
  const int* got = static_cast<const int*>(ptr);
  EXPECT_EQ(got[0], 8);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[6], 6);

  // Reading an empty buffer gives nothing (the pointer is not to be used).
  EXPECT_EQ(WebRtc_ReadBuffer(rb, &ptr, out, 1), 0u);

  // Init empties and zeroes: a rewind after it reads zeros.
  WebRtc_InitBuffer(rb);
  EXPECT_EQ(WebRtc_available_read(rb), 0u);
  EXPECT_EQ(WebRtc_MoveReadPtr(rb, -4), -4);
  EXPECT_EQ(WebRtc_ReadBuffer(rb, nullptr, out, 4), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);
  WebRtc_FreeBuffer(rb);
  WebRtc_FreeBuffer(nullptr);
}

TEST(LegacyDelayEstimator, SettingsRoundTrip) {
  void* far = WebRtc_CreateDelayEstimatorFarend(65, 100);
  ASSERT_NE(far, nullptr);
  void* est = WebRtc_CreateDelayEstimator(far, 100);
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(WebRtc_InitDelayEstimatorFarend(far), 0);
  EXPECT_EQ(WebRtc_InitDelayEstimator(est), 0);
  EXPECT_EQ(WebRtc_set_lookahead(est, 0), 0);
  EXPECT_EQ(WebRtc_lookahead(est), 0);
  EXPECT_EQ(WebRtc_set_allowed_offset(est, 10), 0);
  EXPECT_EQ(WebRtc_get_allowed_offset(est), 10);
  EXPECT_EQ(WebRtc_enable_robust_validation(est, 1), 0);
  EXPECT_EQ(WebRtc_is_robust_validation_enabled(est), 1);
  EXPECT_EQ(WebRtc_history_size(est), 100);
  EXPECT_EQ(WebRtc_set_history_size(est, 80), 80);
  EXPECT_EQ(WebRtc_history_size(est), 80);
  WebRtc_FreeDelayEstimator(est);
  WebRtc_FreeDelayEstimatorFarend(far);
}

// A near spectrum that repeats the far spectrum of 7 blocks earlier is found
// at delay 7. A soft reset by a negative shift (the far buffer rewound)
// moves the near estimator's lookahead up by that shift.
TEST(LegacyDelayEstimator, FindsKnownDelay) {
  constexpr int kBins = 65, kDelay = 7;
  void* far = WebRtc_CreateDelayEstimatorFarend(kBins, 100);
  void* est = WebRtc_CreateDelayEstimator(far, 100);
  ASSERT_TRUE(far && est);
  ASSERT_EQ(WebRtc_InitDelayEstimatorFarend(far), 0);
  ASSERT_EQ(WebRtc_InitDelayEstimator(est), 0);
  WebRtc_set_lookahead(est, 0);
  WebRtc_enable_robust_validation(est, 1);

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(1.0f, 1000.0f);
  std::vector<std::vector<float>> history;
  int estimate = -1;
  for (int block = 0; block < 600; ++block) {
    std::vector<float> spec(kBins);
    for (float& v : spec) v = u(rng);
    history.push_back(spec);
    ASSERT_EQ(WebRtc_AddFarSpectrumFloat(far, spec.data(), kBins), 0);
    const std::vector<float> near =
        block >= kDelay ? history[block - kDelay] : std::vector<float>(kBins, 1.0f);
    estimate = WebRtc_DelayEstimatorProcessFloat(est, near.data(), kBins);
  }
  EXPECT_EQ(estimate, kDelay);
  EXPECT_EQ(WebRtc_last_delay(est), kDelay);
  EXPECT_GT(WebRtc_last_delay_quality(est), 0.0f);
  EXPECT_LE(WebRtc_last_delay_quality(est), 1.0f);

  WebRtc_SoftResetDelayEstimatorFarend(far, -2);
  EXPECT_EQ(WebRtc_SoftResetDelayEstimator(est, -2), -2);
  EXPECT_EQ(WebRtc_lookahead(est), 2);
  EXPECT_EQ(WebRtc_SoftResetDelayEstimator(est, 5), 2);  // limited at lookahead 0
  EXPECT_EQ(WebRtc_lookahead(est), 0);
  WebRtc_FreeDelayEstimator(est);
  WebRtc_FreeDelayEstimatorFarend(far);
}

// Forward: a[0] = X0, a[1] = X64, a[2k] = Re Xk, a[2k+1] = -Im Xk;
// inverse(forward(x)) = 64 x.
TEST(LegacyRdft, MatchesDftAndInverts) {
  webrtc::aec_rdft_setup();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  float x[128], a[128];
  for (float& v : x) v = u(rng);
  std::copy(x, x + 128, a);
  aec_rdft_forward_128(a);
  for (int k = 0; k <= 64; ++k) {
    double re = 0.0, im = 0.0;
    for (int t = 0; t < 128; ++t) {
      const double w = -2.0 * std::numbers::pi * ((k * t) % 128) / 128.0;
      re += x[t] * std::cos(w);
      im += x[t] * std::sin(w);
    }
    if (k == 0) {
      EXPECT_NEAR(a[0], re, 0.05);
    } else if (k == 64) {
      EXPECT_NEAR(a[1], re, 0.05);
    } else {
      EXPECT_NEAR(a[2 * k], re, 0.05) << k;
      EXPECT_NEAR(a[2 * k + 1], -im, 0.05) << k;
    }
  }
  aec_rdft_inverse_128(a);
  for (int t = 0; t < 128; ++t) EXPECT_NEAR(a[t], 64.0f * x[t], 0.05f * 64) << t;
}

}  // namespace
