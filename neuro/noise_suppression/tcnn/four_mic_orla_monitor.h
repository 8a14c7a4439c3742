// Four-microphone monitor noise reduction (mode 47): magnitude and
// cross-spectral phase features of three microphones in, a complex mask
// out, applied to microphone 0 two frames back. The working buffers are
// NdTensors and every step is one of their slice or element operations.
#pragma once
#include "nd_tensor.h"
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class FourMicOrlaMonitorNoiseReduction final : public TcnnMember {
 public:
  static constexpr int kBins = 160;

  FourMicOrlaMonitorNoiseReduction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // Index into bins 1..160 where microphone 2 changes from phase to magnitude use.
  const int32_t split_bin = 12;
  NdTensor spectrum{{3, kBins, 2}, 0.0f};   // microphone 0, oldest frame first
  NdTensor mag_feat{{5, 2, kBins}, 0.0f};
  NdTensor phase_feat{{3, 4, kBins}, 0.0f};
  NdTensor output{{kBins + 1, 2}, 0.0f};    // bin 0 stays 0
  NdTensor mask{{2, kBins}, 0.0f};          // real parts, then imaginary parts

 private:
  int in_mag_, in_phase_, out_mask_, out_nan_;
  // Slice lists, built once.
  const NdTensor::Slice all_{}, head_{0, -1}, tail_{1, NdTensor::SLICE_END}, last_{-1}, first_{0};
  const NdTensor::Slice row_[4] = {{0}, {1}, {2}, {3}};
  const NdTensor::Slice below_split_{0, 12}, from_split_{12, NdTensor::SLICE_END}, bins_{1, NdTensor::SLICE_END};
  NdTensor delayed_{{kBins, 2}, 0.0f};
  NdTensor complex_mask_{{kBins, 2}, 0.0f};
};

}  // namespace neuro::tcnn
