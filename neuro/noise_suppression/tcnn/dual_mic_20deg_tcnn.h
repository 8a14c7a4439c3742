// Dual-microphone 20-degree TCNN noise reduction (mode 30): a network
// without state of its own, a fixed configuration vector, the enhanced
// spectrum and a voice-activity value back.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class DualMic20DegTCNNNoiseReduction : public TcnnMember {
 public:
  static constexpr size_t kFrame = 322, kFrames = 5, kChannelFloats = kFrames * kFrame;

  DualMic20DegTCNNNoiseReduction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  float config[3] = {0.0f, 1.0f, 0.0f};
  float in_feat[2 * kChannelFloats] = {};  // [channel][frame][322], oldest frame first

 private:
  int in_feat_, in_config_;
  int out_spec_, out_vad_;
};

}  // namespace neuro::tcnn
