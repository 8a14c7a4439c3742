// Four-microphone 3D TCNN noise reduction: complex masks on microphones 0
// and 1 (mode 18), or on two virtual spectra built from microphone 0's
// magnitude and the phases of microphones 2 and 3 (modes 20 and 21).
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class FourMic3DTcnnBase : public TcnnMember {
 public:
  static constexpr int kBins = 160;

  FrameHistory<3, 4 * 2 * kBins> phase_feat;  // [frame][mic][re, im][bin]
  FrameHistory<5, kBins> mag_feat;            // microphone 0
  FrameHistory<3, 4 * kBins> spec_hist;       // [frame][4 rows][bin]
  float tcn_select[6 * kBins * 2] = {};
  float gru_state[2 * kBins] = {};
  DilatedConvCache caches{6, kBins};

 protected:
  // Advances the histories by the frame at `in` (four channels `stride`
  // apart); `virtual_spectra` selects the rows of modes 20 and 21.
  void update_features(const float* in, int stride, bool virtual_spectra);
  // spec_out bins 1..160 = gain * (Y0 + Y1), the masks M [4][160] applied
  // to the oldest spec_hist frame.
  void apply_masks(const float* mask, float gain, float* spec_out) const;
};

class FourMic3DTCNNNoiseReduction : public FourMic3DTcnnBase {
 public:
  FourMic3DTCNNNoiseReduction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_mag_, in_phase_, in_tcn_, in_gru_;
  int out_mask_, out_vad_, out_tcn_, out_gru_, out_check_;
};

class FourMic3D60DegTCNNNoiseReduction : public FourMic3DTcnnBase {
 public:
  explicit FourMic3D60DegTCNNNoiseReduction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  float screen_angle = 0.0f;

 private:
  int in_phase_, in_mag_, in_select_, in_gru_, in_angle_;
  int out_mask_, out_vad_, out_gru_, out_tcn_;
};

}  // namespace neuro::tcnn
