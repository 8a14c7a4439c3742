/*
 * Turns an interleaved complex spectrum into log magnitudes with a running mean removed, leaving
 * out bin 0. The update step smooths the log spectrum over five bins and folds it into the mean
 * first, then subtracts that mean from an unsmoothed log spectrum, so the current frame already
 * counts in it.
 */
#include "qk_spk_features.h"

#include <algorithm>
#include <cmath>

namespace qk::dsp {

void spk_log_spectrum(const float* x, double eps, SpkPrecision precision, float* out) {
  if (precision == SpkPrecision::kSingle) {
    const float e = float(eps);
    for (int k = 1; k <= kSpkBins; ++k) {
      const float p = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
      out[k - 1] = std::log(std::sqrt(p + e) + 1e-6f);
    }
    return;
  }
  for (int k = 1; k <= kSpkBins; ++k) {
    const float p = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
    out[k - 1] = float(std::log(std::sqrt(double(p) + eps) + 1e-6));
  }
}

// guarded holds two extra values at each end, so out[0] averages guarded[0..4].
void spk_smooth5(const float* guarded, float* out) {
  const float* v = guarded + 2;
  for (int j = 0; j < kSpkBins; ++j) out[j] = (v[j - 2] + v[j - 1] + v[j] + v[j + 1] + v[j + 2]) / 5.0f;
}

void spk_running_mean(float* mean, const float* v, uint64_t n, SpkMeanForm form) {
  // A plain average at first (n = 3 gives weight 0.25), then exponential once the floor takes
  // over.
  const float a = std::max(1.0f / float(n + 1), kSpkMeanFloor);
  if (form == SpkMeanForm::kNewWeight) {
    if (n == 0) {
      std::copy(v, v + kSpkBins, mean);
      return;
    }
    for (int j = 0; j < kSpkBins; ++j) mean[j] = a * v[j] + (1.0f - a) * mean[j];
    return;
  }
  // Rederived from w, so rounding can make it differ slightly from a.
  const float w = 1.0f - a, fresh = 1.0f - w;
  for (int j = 0; j < kSpkBins; ++j) mean[j] = w * mean[j] + fresh * v[j];
}

void SpeakerSpectrumFeatures::update(const float* x, float* normalized) {
  spk_log_spectrum(x, 1e-6, SpkPrecision::kSingle, log_magnitude + 2);
  float smoothed[kSpkBins];
  spk_smooth5(log_magnitude, smoothed);
  spk_running_mean(running_mean, smoothed, frames, SpkMeanForm::kNewWeight);
  for (int j = 0; j < kSpkBins; ++j) {
    const float p = x[2 * (j + 1)] * x[2 * (j + 1)] + x[2 * (j + 1) + 1] * x[2 * (j + 1) + 1];
    normalized[j] = std::log(std::sqrt(p + 1e-6f) + 1e-5f) - running_mean[j];
  }
  ++frames;
}

}  // namespace qk::dsp
