// Bandwidth extension with noise reduction (mode 17): the network denoises
// a level-normalised five-frame history of bins 1..160 and extends it to
// bin 320; the strategy keeps the network's recurrent memories (twelve
// dilated delay lines and a recurrent state) and rebuilds the phases of the
// extended band by mirroring those of the band that carries signal.
#pragma once
#include <memory>

#include "mode_table.h"
#include "qk_bandwidth.h"
#include "strategy.h"
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro {

class BandWidthExtensionNS : public BandWidthExtensionStrategy {
 public:
  static constexpr int kBins = 160;
  static constexpr int kFrames = 5;
  static constexpr int kFrame = 2 * kBins;  // re of bins 1..160, then im
  static constexpr int kLowMagnitudes = 70;  // output bins 1..70 take the denoised magnitude

  BandWidthExtensionNS();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  tcnn::FrameHistory<kFrames, kFrame> history;
  float level = 0.0f;
  float feat_in[kFrames * kFrame] = {};   // history / level
  float mix_mag[kFrames * kBins] = {};    // magnitudes of the normalised values
  // Lines 1..6 (60 values) and 7..12 (120 values), dilations 1..32.
  tcnn::DilatedConvCache narrow_lines{6, 60}, wide_lines{6, 120};
  float h_tcn_in[2160] = {};
  float h_gru_in[360] = {};
  qk::dsp::BandwidthDetector band;
  int bandwidth = qk::dsp::kBweNarrowCutoff;

 private:
  int in_feat_, in_mag_, in_tcn_, in_gru_;
  int out_vad_, out_dn_, out_phase_, out_mag_, out_tcn_, out_gru_, out_check_;
};

std::unique_ptr<Strategy> new_bandwidth_extension_ns(Engine* engine, const ModeEntry& entry);  // 17

}  // namespace neuro
