// TCNN noise reduction for one microphone or a pair (modes 12, 13 and 14):
// one network told which, and the spacing, by a one-hot configuration
// vector; it hands back the enhanced spectrum itself.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class SingleDualMicTCNNNoiseReduction : public TcnnMember {
 public:
  static constexpr size_t kFrame = 322, kFrames = 5, kChannelFloats = kFrames * kFrame;
  static constexpr int kConfig = 19, kDistanceTypes = 16;

  explicit SingleDualMicTCNNNoiseReduction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  int32_t mic_mode = 0;       // 1: mode 12, 2: mode 13, 0: mode 14
  int32_t distance_type = 0;  // 0..15, a slot of `config`
  float config[kConfig] = {};
  DilatedConvCache caches{6, 160};  // before the buffers sized from it
  std::vector<float> feat;        // [channel][frame][322], oldest frame first
  std::vector<float> tcn_select;  // [6][160][2]
  std::vector<float> rnn_state;   // 320

 private:
  int in_feat_, in_config_, in_tcn_, in_rnn_;
  int out_spec_, out_tcn_, out_rnn_;
};

}  // namespace neuro::tcnn
