// Spatial audio (modes 19 and 16): the network predicts, per ear, gain
// masks and phase corrections; the strategy builds its features from the
// microphone spectra, keeps its recurrent and dilated-convolution history
// between frames and renders each ear through fixed ear-coefficient tables.
// The output of a call belongs to the input frame two calls earlier.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro {

inline constexpr const char* kSpatialUnit = "strategy\\spatial_audio_strategy.h";

// The microphone-distance rule of the spatial modes: the TCNN family's
// spacing class (same rounding and log lines).
inline int spatial_mic_distance_type(int mm) { return tcnn::mic_distance_type(mm); }

// What both members share; `mics` is 2 (mode 19) or 4 (mode 16),
// `components` the mask components per ear (3 or 5).
class SpatialAudioRenderer : public SpatialAudioStrategy {
 public:
  static constexpr int kBins = 160, kLayers = 6, kChannels = 320, kGru = 640;
  static constexpr int kMaxMics = 4, kMaxComponents = 5;

  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // Per view v: [frame][...], oldest (t-2) first.
  float magnitude[2][3][kBins] = {};
  float phasors[2][3][kMaxMics][2 * kBins] = {};
  float mag_feat[2][3][2 * kBins] = {};
  // [view][frame][phase_feat_size()] packed, as the port takes it.
  float phase_feat[2 * 3 * 4 * kBins] = {};
  float h_tcn_in[kLayers * kChannels * 2] = {};
  float h_gru_in[kGru] = {};
  tcnn::DilatedConvCache layer_histories{kLayers, kChannels};

  int phase_feat_size() const { return mics_ == 2 ? 2 * kBins : 4 * kBins; }

 protected:
  SpatialAudioRenderer(int mics, int components, bool mic_code_port);
  // Row r of ear i's coefficient table (bins 1..160, re/im interleaved).
  virtual const float* ear_table(int ear, int row) const = 0;
  float mic_code_[4] = {};

 private:
  int mics_, components_;
  int in_mag_, in_phase_, in_tcn_, in_gru_, in_code_ = -1;
  int out_mask_, out_phase_, out_tcn_, out_gru_, out_nan_;
};

class SpatialAudio2MicNN final : public SpatialAudioRenderer {
 public:
  explicit SpatialAudio2MicNN(Engine* engine);
  int distance_type() const { return distance_type_; }
  const float* mic_code() const { return mic_code_; }

 private:
  const float* ear_table(int ear, int row) const override;
  int distance_type_ = 0;
};

class SpatialAudio3D4MicNN final : public SpatialAudioRenderer {
 public:
  SpatialAudio3D4MicNN();

 private:
  const float* ear_table(int ear, int row) const override;
};

std::unique_ptr<Strategy> new_spatial_audio_2mic(Engine* engine, const ModeEntry& entry);  // 19
std::unique_ptr<Strategy> new_spatial_audio_3d_4mic(Engine* engine, const ModeEntry& entry);  // 16

}  // namespace neuro
