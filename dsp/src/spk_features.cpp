#include "qk_spk_features.h"

#include <algorithm>
#include <cmath>

namespace qk::dsp {

void SpeakerSpectrumFeatures::update(const float* x, float* normalized) {
  float* lm = log_magnitude + 2;
  for (int k = 1; k <= kSpkBins; ++k) {
    const float p = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
    lm[k - 1] = std::log(std::sqrt(p + 1e-6f) + 1e-6f);
  }
  const float a = std::max(1.0f / float(frames + 1), kSpkMeanFloor);
  for (int j = 0; j < kSpkBins; ++j) {
    const float m = (lm[j - 2] + lm[j - 1] + lm[j] + lm[j + 1] + lm[j + 2]) / 5.0f;
    running_mean[j] = frames == 0 ? m : a * m + (1.0f - a) * running_mean[j];
    const float p = x[2 * (j + 1)] * x[2 * (j + 1)] + x[2 * (j + 1) + 1] * x[2 * (j + 1) + 1];
    normalized[j] = std::log(std::sqrt(p + 1e-6f) + 1e-5f) - running_mean[j];
  }
  ++frames;
}

}  // namespace qk::dsp
