// Speaker-spectrum features of the two-stage speaker-extraction networks:
// a log spectrum of bins 1..160, its five-tap smoothed version and a running
// mean over time. The mean is the plain average over time until
// 1 / (frames + 1) falls below kSpkMeanFloor (about 200 frames), then an
// exponential average with that weight.
#pragma once
#include <cstdint>

namespace qk::dsp {

inline constexpr int kSpkBins = 160;
inline constexpr float kSpkMeanFloor = 0.004999995f;

// Precision of the square root and logarithm of the log spectrum (the power
// sum is always formed in single precision).
enum class SpkPrecision { kSingle, kDouble };

// out[j] = ln(sqrt(|X(j + 1)|^2 + eps) + 1e-6) for j = 0..159, x being 161
// interleaved complex bins.
void spk_log_spectrum(const float* x, double eps, SpkPrecision precision, float* out);

// out[j] = (v(j - 2) + v(j - 1) + v(j) + v(j + 1) + v(j + 2)) / 5 for
// j = 0..159, where v(j) = guarded[j + 2] and the two guards on each side
// of `guarded` (164 values) are zero.
void spk_smooth5(const float* guarded, float* out);

// How a frame enters the running mean, with a = max(1 / (n + 1), floor) in
// single precision and n the frames averaged before it:
//   kNewWeight:  mean = a * v + (1 - a) * mean (n = 0 sets mean = v)
//   kKeepWeight: w = 1 - a, mean = w * mean + (1 - w) * v
enum class SpkMeanForm { kNewWeight, kKeepWeight };
void spk_running_mean(float* mean, const float* v, uint64_t n, SpkMeanForm form);

struct SpeakerSpectrumFeatures {
  float log_magnitude[kSpkBins + 4] = {};  // two zero guards on each side
  float running_mean[kSpkBins] = {};
  uint32_t frames = 0;  // frames processed

  // From bins 1..160 of x (161 interleaved complex bins) writes the 160
  // normalised values and counts the frame.
  void update(const float* x, float* normalized);
};

}  // namespace qk::dsp
