// Three-microphone virtual voice zone (mode 28): a real mask on microphone
// 0 from log-magnitude and phase features of four channels; the network's
// whole convolution state travels in and out every frame, and the hinge
// angle may change at run time through exchange_params.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

// atan2(im, re + 1e-8).
float phase_angle(float re, float im);
// sqrt(re^2 + im^2 + 1e-7).
float stable_magnitude(float re, float im);

class ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction : public TcnnMember {
 public:
  static constexpr int kBins = 160;
  static constexpr int kTcnLayers = 6;
  static constexpr size_t kTcnBase = 640;  // layer k holds 640 << k floats
  static constexpr size_t kTcnFloats = kTcnBase * ((size_t(1) << kTcnLayers) - 1);

  explicit ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  // {"hinge": address of a float holding the new angle in degrees}.
  void exchange_params(Engine* engine, void* params, void* extra) override;

  static size_t tcn_state_size(int k) { return kTcnBase << k; }
  float* tcn_state(int k) { return tcn_states + kTcnBase * ((size_t(1) << k) - 1); }
  const float* tcn_state(int k) const { return tcn_states + kTcnBase * ((size_t(1) << k) - 1); }

  float angle = 0.0f;
  FrameHistory<5, 4 * kBins> mag_hist;    // [frame][mic][bin]
  FrameHistory<5, 4 * kBins> phase_hist;  // [frame][mic][bin], radians
  float in_feat[5 * 5 * kBins] = {};      // [feature row][frame][bin]
  float rnn_state[640] = {};
  float tcn_states[kTcnFloats] = {};      // tcn_state(0) .. tcn_state(5) back to back

 private:
  bool check_screen_angle() const;
  void update_features(const float* in, int stride);
  void build_in_feat();

  int in_feat_, in_angle_, in_rnn_, in_tcn_[kTcnLayers];
  int out_tcn_[kTcnLayers], out_rnn_, out_mask_;
};

}  // namespace neuro::tcnn
