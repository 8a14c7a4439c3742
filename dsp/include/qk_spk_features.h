// Speaker-spectrum features of the two-stage speaker-extraction networks:
// a log spectrum of bins 1..160 normalised by a running mean of its
// five-tap smoothed version. The mean is the plain average over time until
// 1 / (frames + 1) falls below kSpkMeanFloor (about 200 frames), then an
// exponential average with that weight.
#pragma once
#include <cstdint>

namespace qk::dsp {

inline constexpr int kSpkBins = 160;
inline constexpr float kSpkMeanFloor = 0.004999995f;

struct SpeakerSpectrumFeatures {
  float log_magnitude[kSpkBins + 4] = {};  // two zero guards on each side
  float running_mean[kSpkBins] = {};
  uint32_t frames = 0;  // frames processed

  // From bins 1..160 of x (161 interleaved complex bins) writes the 160
  // normalised values and counts the frame.
  void update(const float* x, float* normalized);
};

}  // namespace qk::dsp
