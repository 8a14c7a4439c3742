#include "aec_resampler.h"

#include <string.h>

namespace webrtc {
namespace {

// The newest input sample is kept one sample ahead of the interpolation
// point, so the resampled signal lags the input by one sample.
constexpr int kResamplingDelay = 1;

// Least-squares slope of the running sum of the raw skew values that are
// not outliers. Float arithmetic in this exact order keeps the estimate
// identical to the one the sound-card skew values were tuned with.
int EstimateSkew(const int* raw, int size, int rate, float* skew_est) {
  const int abs_limit_outer = static_cast<int>(0.04f * rate);
  const int abs_limit_inner = static_cast<int>(0.0025f * rate);
  *skew_est = 0.0f;

  int n = 0;
  float raw_avg = 0.0f;
  for (int i = 0; i < size; ++i) {
    if (raw[i] < abs_limit_outer && raw[i] > -abs_limit_outer) {
      ++n;
      raw_avg += raw[i];
    }
  }
  if (n == 0) return -1;
  raw_avg /= n;

  float raw_abs_dev = 0.0f;
  for (int i = 0; i < size; ++i) {
    if (raw[i] < abs_limit_outer && raw[i] > -abs_limit_outer) {
      const float err = raw[i] - raw_avg;
      raw_abs_dev += err >= 0 ? err : -err;
    }
  }
  raw_abs_dev /= n;
  const int upper_limit = static_cast<int>(raw_avg + 5 * raw_abs_dev + 1);  // ceiling
  const int lower_limit = static_cast<int>(raw_avg - 5 * raw_abs_dev - 1);  // floor

  n = 0;
  float cum_sum = 0.0f, x = 0.0f, x2 = 0.0f, y = 0.0f, xy = 0.0f;
  for (int i = 0; i < size; ++i) {
    if ((raw[i] < abs_limit_inner && raw[i] > -abs_limit_inner) ||
        (raw[i] < upper_limit && raw[i] > lower_limit)) {
      ++n;
      cum_sum += raw[i];
      x += n;
      x2 += n * n;
      y += cum_sum;
      xy += n * cum_sum;
    }
  }
  if (n == 0) return -1;
  const float x_avg = x / n;
  const float denom = x2 - x_avg * x;
  float skew = 0.0f;
  if (denom != 0) skew = (xy - x_avg * y) / denom;
  *skew_est = skew;
  return 0;
}

}  // namespace

void AecResampler::Init(int sound_card_rate) {
  memset(buffer_, 0, sizeof buffer_);
  position_ = 0.0f;
  sound_card_rate_ = sound_card_rate;
  memset(skew_data_, 0, sizeof skew_data_);
  skew_data_index_ = 0;
  skew_estimate_ = 0.0f;
}

int AecResampler::GetSkew(int raw_skew, float* skew_est) {
  int err = 0;
  if (skew_data_index_ < kEstimateLength) {
    skew_data_[skew_data_index_++] = raw_skew;
  } else if (skew_data_index_ == kEstimateLength) {
    err = EstimateSkew(skew_data_, kEstimateLength, sound_card_rate_, skew_est);
    skew_estimate_ = *skew_est;
    ++skew_data_index_;
  } else {
    *skew_est = skew_estimate_;
  }
  return err;
}

void AecResampler::ResampleLinear(const float* in, size_t n, float skew, float* out,
                                  size_t* out_count) {
  static_assert(kFrameLen + kResamplingDelay + kMaxSamplesPerCall <= kBufferSize);
  if (n > static_cast<size_t>(kMaxSamplesPerCall)) n = kMaxSamplesPerCall;
  memcpy(&buffer_[kFrameLen + kResamplingDelay], in, n * sizeof(float));

  const float b = 1 + skew;
  const float* y = &buffer_[kFrameLen];  // the current frame
  size_t m = 0;
  float t = b * static_cast<float>(m) + position_;
  long tn = static_cast<long>(t);
  // The position stays in [0, b) between calls and b is at least 0.5, so at
  // most 2n + 1 samples come out and every index stays inside the buffer.
  while (tn < static_cast<long>(n) && m < static_cast<size_t>(kMaxResampledLen)) {
    out[m] = y[tn] + (t - static_cast<float>(tn)) * (y[tn + 1] - y[tn]);
    ++m;
    t = b * static_cast<float>(m) + position_;
    tn = static_cast<long>(t);
  }
  *out_count = m;
  position_ += static_cast<float>(m) * b - static_cast<float>(n);

  memmove(buffer_, &buffer_[n], (kBufferSize - n) * sizeof(float));
}

}  // namespace webrtc
