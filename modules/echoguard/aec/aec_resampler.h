// Clock-skew compensation of the far end: an estimator of the skew between
// the far-end and the sound-card clock from raw per-call skew values, and a
// linear-interpolation resampler that stretches the far end by that skew.
#pragma once

#include <stddef.h>

#include "aec_common.h"

namespace webrtc {

class AecResampler {
 public:
  static constexpr int kEstimateLength = 400;  // raw values before an estimate
  static constexpr int kBufferSize = kResamplerBufferSize;

  void Init(int sound_card_rate);

  // Stores raw values until kEstimateLength are collected, then computes the
  // estimate once and returns it from then on (*skew_est is left alone while
  // values are stored). Returns -1 when the estimate could not be formed
  // (*skew_est = 0 then), else 0.
  int GetSkew(int raw_skew, float* skew_est);

  // Resamples n (<= 2 x 80) samples by the factor 1 + skew into out, which
  // must hold kMaxResampledLen samples; *out_count receives their number.
  void ResampleLinear(const float* in, size_t n, float skew, float* out, size_t* out_count);

 private:
  float buffer_[kBufferSize] = {};
  float position_ = 0.0f;
  int sound_card_rate_ = 0;
  int skew_data_[kEstimateLength] = {};
  int skew_data_index_ = 0;
  float skew_estimate_ = 0.0f;
};

}  // namespace webrtc
