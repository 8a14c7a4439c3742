// Strategies that do more than suppress noise: two-microphone spatial
// rendering (110), the virtual audio zone steered by the screen angle (116),
// bandwidth extension up to bin 320 (111) and headphone noise isolation
// with the PC microphone (117, 118).
#pragma once
#include <memory>

#include "Strategy.h"
#include "qk_bandwidth.h"

namespace qk::hostnr {

// 110: two graphs over one image render channels 0 and 1 into two output
// channels through the rendering filters; post-processes each channel on
// its own.
class SpatialAudio2MicStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  ~SpatialAudio2MicStrategy() override;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void post_process(QKCNS& m, int delay, int mode) override;

  common::ModelImage model_image;
  znn_graph* network_a = nullptr;
  znn_graph* network_b = nullptr;
  float spectrum_history[3][2][2 * 161] = {};
  float channel0_input[160 * 3 * 2] = {};
  float channel1_input[160 * 3 * 2] = {};
  float channel0_cues[160 * 10] = {};
  float channel1_cues[160 * 10] = {};
  const float* a_gains = nullptr;     // 3 per bin
  const float* a_rotation = nullptr;  // 4 per bin
  const float* b_gains = nullptr;
  const float* b_rotation = nullptr;
  float distance_bits[4] = {};
};

// 116: four microphones and the screen (hinge) angle.
class VirtualAudioZone3DStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void update_hinge(QKCNS& m) override;

  Network network;
  float screen_angle = 90.0f;
  float log_magnitude[161] = {};
  float phases[4][161] = {};
  float zone_input[160 * 5 * 5] = {};  // per bin 5 features x 5 frames
  float spectrum_history[3][2 * 161] = {};
  const float* zone_gains = nullptr;  // 160
};

// 111: denoises 0..8 kHz and synthesises the spectrum up to bin 320.
class BandwidthExtensionStrategy : public Strategy {
 public:
  static constexpr int kLowMagnitudeBins = 70;  // below: the denoised magnitudes
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void post_process(QKCNS& m, int delay, int mode) override;

  Network ns_network, bwe_network;
  dsp::BandwidthDetector detector;
  float spectrum_history[5][2 * 161] = {};
  float normalized_input[160 * 5 * 2] = {};
  float input_rms = 0.0f;
  float magnitude_input[160 * 5] = {};
  float masked_magnitude[160] = {};
  const float* ns_mask = nullptr;      // 160
  const float* ns_spectrum = nullptr;  // 160 complex
  const float* ns_level = nullptr;     // 1
  float bwe_input[160 * 6] = {};
  const float* bwe_magnitude = nullptr;  // 320
  int32_t cutoff_bin = dsp::kBweWideCutoff;
};

// 117 (magnitudes, 3 frames) and 118 (log magnitudes, 5 frames).
class HeadphoneReusePCmicNoiseIsolation : public Strategy {
 public:
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  Network network;
  float magnitude_input[160 * 3 * 2] = {};
  float log_magnitude_input[160 * 5 * 2] = {};
  float magnitude_0[161] = {}, magnitude_1[161] = {};
  const float* isolation_gains = nullptr;  // 161
};

// sqrt(re^2 + im^2 + 1e-8) of count bins.
void magnitude_spectrum(const float* z, int count, float* out);
// atan2(im, re + 1e-7) of count bins, in double precision.
void phase_spectrum(const float* z, int count, float* out);

std::unique_ptr<Strategy> make_spatial_strategy(ModelInfo* info);

}  // namespace qk::hostnr
