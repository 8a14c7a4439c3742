// Single-microphone 48 kHz noise reduction (mode 36): the network takes
// the full-band spectrum with a smoothed log-magnitude feature and returns
// the enhanced spectrum.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class SingleMic48KNoiseReduction : public TcnnMember {
 public:
  static constexpr int kBins = 481;
  static constexpr int kFeatures = kBins - 1;  // bins 1..480
  static constexpr size_t kFrame = 2 * kBins;

  SingleMic48KNoiseReduction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  float current[kFeatures] = {};
  float previous[kFeatures] = {};  // the smoothed features of the last frame
  uint32_t frames = 0;             // calls of fill_inputs, never reset

 private:
  int in_rms_, in_spec_, out_spec_;
};

}  // namespace neuro::tcnn
