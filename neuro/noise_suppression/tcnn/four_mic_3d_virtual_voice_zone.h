// Four-microphone virtual voice zone (mode 24): the noise reduction of
// modes 20 and 21 limited to a zone in front of a folding screen, whose
// angle and range the engine's configuration gives on every frame.
#pragma once
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::tcnn {

class FourMic3DVirtualVoiceZoneTCNNNoiseReduction : public TcnnMember {
 public:
  static constexpr int kBins = 160;

  explicit FourMic3DVirtualVoiceZoneTCNNNoiseReduction(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  FrameHistory<3, 4 * 2 * kBins> phase_feat;  // [frame][mic][re, im][bin]
  FrameHistory<5, 4 * kBins> mag_feat;        // [frame][mic][bin]
  FrameHistory<3, 4 * kBins> spec_hist;       // [frame][4 rows][bin]: two virtual spectra
  float tcn_select[6 * kBins * 2] = {};
  DilatedConvCache caches{6, kBins};
  float screen_angle = 0.0f;   // degrees, less 90 when 90 or more
  float zone_distance = 0.0f;  // metres

 private:
  void load_zone_params(const Engine& engine);
  // Logs the first limit broken; the values are used as they are.
  bool check_zone_limits() const;
  void update_features(const float* in, int stride);

  int in_phase_, in_mag_, in_select_, in_angle_, in_range_;
  int out_mask_, out_vad_, out_tcn_;
};

}  // namespace neuro::tcnn
