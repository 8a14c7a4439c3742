// The convolution noise suppressors (modes 1 to 4): the network's first
// layer, a small convolution over log-magnitude features, runs here.
#pragma once
#include <cmath>
#include <memory>
#include <string>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

inline constexpr int kConvBins = 161;
inline constexpr int kConvPositions = 160;

// Modes 1 and 4: three frames of floored log-magnitudes of channel 0.
class SingleMicConvolution : public ConvolutionStrategy {
 public:
  SingleMicConvolution();
  void compute_features(float* features_out, const float* channel0, const float* channel1) override;
  void apply_mask(float* spec_out, const float* spectrum, const float* mask) override;

 private:
  float history_[3][kConvBins] = {};  // oldest first
  float padded_[kConvBins + 2][3] = {};
};

// Mode 3: one frame, a 7-tap convolution along frequency, each product
// clipped; keeps no audio history.
class SingleMicNoDelayConvolution : public ConvolutionStrategy {
 public:
  SingleMicNoDelayConvolution();
  void compute_features(float* features_out, const float* channel0, const float* channel1) override;
  void apply_mask(float* spec_out, const float* spectrum, const float* mask) override;

 private:
  float weights_[4][7];
  float bias_[4];
  float padded_[kConvBins + 6] = {};
};

// Mode 2: channel 0 and two fixed beams of both channels, with the beams and
// the first layer loaded from the QOR_DMIC_*.dat file beside the model.
class DualMicConvolution : public ConvolutionStrategy {
 public:
  static constexpr int kFeaturesPerBin = 3;
  static constexpr int kTaps = 27;

  DualMicConvolution();
  void compute_features(float* features_out, const float* channel0, const float* channel1) override;
  void apply_mask(float* spec_out, const float* spectrum, const float* mask) override;
  int load_params(std::string model_path) override;

  struct Params {
    float h1_abs_mean[kConvBins];
    float h1_imag[2 * kConvBins];
    float h1_real[2 * kConvBins];
    float h2_abs_mean[kConvBins];
    float h2_imag[2 * kConvBins];
    float h2_real[2 * kConvBins];
    float bias[4];
    float weight[4 * kTaps];
  };

 private:
  Params params_ = {};
  float history_[3][kConvBins][kFeaturesPerBin] = {};  // oldest frame first
  float padded_[kConvBins + 2][3 * kFeaturesPerBin] = {};
};

namespace conv_detail {
// Both parts of each bin of `spectrum` times the bin's mask value.
void apply_mask_to_spectrum(float* spec_out, const float* spectrum, const float* mask);
// The NaN-ignoring clip to [-1, 1] of the first layer.
inline float clamp1(float x) { return std::fmin(std::fmax(x, -1.0f), 1.0f); }
inline float magnitude(float re, float im) { return std::sqrt(re * re + im * im); }
inline constexpr float kLogFloor = -6.0f;
inline constexpr float kMagnitudeOffset = 1e-4f;
}  // namespace conv_detail

std::unique_ptr<Strategy> new_single_mic_convolution(Engine* engine, const ModeEntry& entry);
std::unique_ptr<Strategy> new_single_mic_no_delay_convolution(Engine* engine, const ModeEntry& entry);
std::unique_ptr<Strategy> new_dual_mic_convolution(Engine* engine, const ModeEntry& entry);

}  // namespace neuro
