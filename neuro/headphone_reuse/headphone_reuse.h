// Headphone-reuse strategies: voice isolation for a two-channel capture that
// pairs the computer's microphone with a headphone. The PCmic member (25)
// keeps magnitude features and the network's recurrent state; the 2-stage
// (32, 33) and noise-align (37) members copy spectra in and out.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro {

class HeadphoneReusePCmicNoiseIsolation final : public Strategy {
 public:
  static constexpr int kBins = 160, kLayers = 4, kChannels = 80, kLstm = 320;

  HeadphoneReusePCmicNoiseIsolation();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // [frame][channel][bin] magnitudes and [frame][re, im][bin] of channel 0,
  // oldest (t-2) first.
  tcnn::FrameHistory<3, 2 * kBins> magnitude;
  tcnn::FrameHistory<3, 2 * kBins> spectrum;
  float tcn_hidden_select[kLayers * kChannels * 2] = {};
  float lstm_hidden_in[kLstm] = {};
  tcnn::DilatedConvCache layer_histories{kLayers, kChannels};

 private:
  int in_feat_, in_select_, in_lstm_, out_mask_, out_tcn_, out_lstm_;
};

// Ports of the network as read from its model file: an imported compiled
// network has none, so nothing is copied for it.
class HeadphoneReuse2StageNoiseIsolation final : public Strategy {
 public:
  explicit HeadphoneReuse2StageNoiseIsolation(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_mix_, out_spec_, out_vad_spk_, out_vad_intf_;
  bool read_in_ = false, read_spec_ = false, read_vad_spk_ = false, read_vad_intf_ = false;
};

class HeadphoneReuseNoiseAlignVoiceIsolation final : public Strategy {
 public:
  HeadphoneReuseNoiseAlignVoiceIsolation();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_mix_, out_spec_;
};

std::unique_ptr<Strategy> new_headphone_reuse_pcmic(Engine* engine, const ModeEntry& entry);         // 25
std::unique_ptr<Strategy> new_headphone_reuse_2stage(Engine* engine, const ModeEntry& entry);        // 32, 33
std::unique_ptr<Strategy> new_headphone_reuse_noise_align(Engine* engine, const ModeEntry& entry);   // 37

}  // namespace neuro
