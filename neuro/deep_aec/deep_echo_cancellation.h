// Mode 11: deep echo cancellation of four input channels. Each channel is
// normalised per bin by its own smoothed power and mapped through a per-bin
// affine map; the network's output becomes a gain and a phase direction for
// input channel 1 through three dense projections across frequency. All
// parameters come from QOR_DAEC_DMIC.dat beside the model.
#pragma once
#include <memory>
#include <string>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

class DeepEchoCancellation final : public DeepEchoCancellationStrategy {
 public:
  static constexpr int kBins = 161;
  static constexpr int kSlots = 4;
  static constexpr int kSlotFloats = 2 * kBins;
  static constexpr int kNetBins = 160;
  static constexpr int kRows = 164;
  static constexpr int kRowFloats = 8;
  static constexpr int kMatrix = kBins * kBins;
  // Positions of the parameter block, in values.
  static constexpr int kGain = 0;
  static constexpr int kRealDir = kMatrix;
  static constexpr int kImagDir = 2 * kMatrix;
  static constexpr int kScale = 3 * kMatrix;
  static constexpr int kGainBias = kScale + kSlots * kBins;
  static constexpr int kImagBias = kGainBias + kBins;
  static constexpr int kRealBias = kImagBias + kBins;
  static constexpr int kOffset = kRealBias + kBins;
  static constexpr int kAlpha = kOffset + kSlots * kBins;
  static constexpr int kParams = kAlpha + kSlots;
  static constexpr float kEpsilon = 1e-10f;

  DeepEchoCancellation();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  int load_params(std::string model_path) override;

 private:
  float params_[kParams] = {};
  float slots_[kSlots][kSlotFloats] = {};
  float power_[kSlots][kBins] = {};
  bool first_frame_ = false;
  float input_[kRows * kRowFloats] = {};
  // Projection inputs and results of the output stage.
  float x_[3][kBins] = {};
  float gain_[kBins] = {}, real_[kBins] = {}, imag_[kBins] = {};
  int in_port_ = -1, out_port_ = -1;
};

// y = x M + bias for a 161 x 161 matrix stored row by row (y[i] = sum over j
// of x[j] M[j * 161 + i]), through the BLAS matrix-vector product.
void daec_project(const float* matrix, const float* x, const float* bias, float* y);

std::unique_ptr<Strategy> new_deep_echo_cancellation(Engine* engine, const ModeEntry& entry);

}  // namespace neuro
