// Single-microphone TCNN noise reduction (mode 23): the network estimates a
// real gain and a phase per bin and a voice-activity value; the spectrum is
// rebuilt from the noisy magnitude two frames back.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class SingleMicTCNNNoiseReduction : public TcnnMember {
 public:
  static constexpr int kBins = 160, kLayers = 4, kChannels = 60;

  SingleMicTCNNNoiseReduction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  FrameHistory<5, 2 * kBins> feat;  // [frame][re, im][bin] of channel 0
  float tcn_select[kLayers * kChannels * 2] = {};
  float lstm_state[240] = {};
  DilatedConvCache caches{kLayers, kChannels};

 private:
  int in_feat_, in_select_, in_lstm_;
  int out_mask_, out_angle_, out_vad_, out_tcn_, out_lstm_;
};

}  // namespace neuro::tcnn
