// Noise-dependent speaker gain: while the far end is quiet, the level of what
// the network removed from the microphone signal is tracked with a
// minimum-statistics estimator and turned into a loudspeaker gain in whole
// dB that the capture engine applies to the render endpoint.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

namespace qk::accelnr {

inline constexpr int kWeightBins = 161;
// A-weighting of the 50 Hz bins of a 16 kHz spectrum, relative to 1 kHz.
extern const float kAWeights[kWeightBins];

struct NoiseGainParams {
  int32_t active = 3;  // any non-zero value lets the estimator run
  float noise_alpha = 0.95f;
  float noise_gamma = 2.5f;
  float noise_hi_thresh = -30.0f;
  float noise_lo_thresh = -50.0f;
  float vol_up_range = 12.0f;
  float vol_up_scale = 1.0f;
  float vol_down_range = -12.0f;
  float vol_down_scale = 1.0f;
  float vol_adj_step = 0.1f;
  float rve_msak = 0.8f;
  // The far-end gate.
  double low_threshold = 15.0;
  double high_threshold = 25.0;
  int32_t noise_frames = 15;
  double smoothing_factor = 0.95;
  float refer_low_threshold = 1e-7f;
};

// The estimator's keys and the gate's keys of a noise_gain_params object; a
// key of another type is reported and skipped.
void parse_volume_params(const nlohmann::json& obj, NoiseGainParams& p);

struct NoiseGainState {
  NoiseGainParams params;
  char name[8] = "qk_rve";
  int32_t count = 0;
  float smoothed = 0.0f;
  float noise = 0.0f;
  float running_min = 0.0f;
  float candidate_min = 0.0f;
  int32_t hold = 0;
  float gain = 0.0f;
};

NoiseGainState* noise_gain_create(const NoiseGainParams* p);
void noise_gain_free(NoiseGainState* s);
// The gain in dB after one frame of the spectrum X (n interleaved bins).
float noise_auto_gain(NoiseGainState* s, const float* X, int n);
// A-weighted level of the first n bins (at most 161) of X.
float weighted_spectrum_rms(const float* X, int n);
// Whole dB, halves away from zero.
float round_gain_db(float b);

// Far-end gate: the mean level in dB over the last `window` frames against a
// threshold. The level queue is a ring sized once.
class EnergyVAD {
 public:
  EnergyVAD(double threshold, int window, float epsilon);
  // -1 while the window is not yet full, 1 at or above the threshold, 0 below.
  int update(const float* x, int n);
  int window() const { return window_; }

 private:
  double threshold_;
  int window_;
  float epsilon_;
  std::unique_ptr<double[]> levels_;
  int queued_ = 0;
  int head_ = 0;  // oldest level
  float sum_ = 0.0f;
  int64_t frames_ = 0;
};

class QKGNA;
// One frame of the speaker gain, run by the base post-processing with the
// strategy's own repeat state.
void speaker_gain_step(QKGNA& m, int frame_delay, float& last_gain_db, int& gain_repeat_count);

}  // namespace qk::accelnr
