// Full-band noise-suppression post filter. A network gives a gain mask for
// the bins below 8 kHz only (50 Hz bins); the filter passes that mask on as
// the gains of those bins and computes the gains above 8 kHz from its own
// noise tracking, steered by what the mask says about the low band.
//
// Spectra are interleaved (real, imaginary) float pairs. All sizes are fixed
// arrays inside the state: a frame allocates nothing.
#pragma once
#include <cstdint>

#include "qk_fbns_bands.h"

// Largest sizes (48 kHz): gain bins (frame_len + 1), low bins, low bands
// and high bands.
inline constexpr int kFbNsMaxBins = 481;
inline constexpr int kFbNsMaxLowBins = 160;
inline constexpr int kFbNsMaxLowBands = 40;
inline constexpr int kFbNsMaxHighBands = 40;

struct FB_NS_State {
  // Tuning words: Q15 reads w / 32768, Q14 w / 16384, Q12 w / 4096.
  int16_t decay_band[4];                 // Q15, 327
  int16_t noise_sensitivity_lb;          // Q14, 16383 (kept, unused)
  int16_t noise_sensitivity_hb;          // Q14, 16383 (kept, unused)
  int16_t min_scale;                     // Q12, 10237
  int16_t post_noise_sensitivity_lb;     // Q14, 16383 (kept, unused)
  int16_t post_noise_sensitivity_hb;     // Q14, 16383: exponent of the high-band gain
  int16_t band_smooth;                   // Q15, 6553
  int16_t presence_floor;                // Q15, 6553
  int16_t prior_weight;                  // Q15, 3276
  int16_t noise_over;                    // Q12, 4095
  int16_t cap_exponent;                  // Q14, 16383
  int16_t ksi_exponent;                  // Q14, 16383
  int16_t floor_min;                     // Q15, 3276
  int16_t floor_ratio;                   // Q12, 614
  int16_t bias_min;                      // Q15, 6553
  int16_t bias_scale;                    // Q12, 4914

  int32_t frame_len;   // samples per frame = index of the highest bin; 0 = refused rate
  int32_t nb;          // low-band bins
  int32_t n_high;      // high bands
  int32_t n_lb;        // low bands
  int32_t rate;
  int32_t rate_class;  // 1: 8 and 16 kHz, 2: 32 kHz, 3: 48 kHz
  int32_t frame_count;  // frames since the minimum window restarted

  float gain_bias;       // low-band presence of this frame
  float noise_fraction;  // share of noise energy in bins 4..49
  float floor;           // high-band gain floor (last value of the decay curve)

  float gains[kFbNsMaxBins];  // the output, one gain per bin
  float decay_curve[kFbNsMaxLowBins];
  float mask[kFbNsMaxLowBins];
  float power[kFbNsMaxLowBins];
  float band_ratio[kFbNsMaxLowBands];

  float hb_energy[kFbNsMaxHighBands];
  float prior_power[kFbNsMaxHighBands];
  float noise[kFbNsMaxHighBands];
  float ksi_smooth[kFbNsMaxHighBands];
  float energy_smooth[kFbNsMaxHighBands];
  float min_energy[kFbNsMaxHighBands];
  float min_running[kFbNsMaxHighBands];
};

// Sizes for 8000, 16000, 32000 or 48000 Hz and the default tuning words.
// Any other rate is refused: every size becomes 0 (an ERROR line says so)
// and the filter does no work until a supported rate is set.
void FB_NS_set_rate(FB_NS_State* state, int rate);
// Gains of the frame's bins and the mask to 1.0, statistics to 0, decay
// curve from the tuning words. A refused state gets 1.0 in every gain.
void FB_NS_reset(FB_NS_State* state);
// FB_NS_set_rate then FB_NS_reset. A null state is ignored.
void FB_NS_init(FB_NS_State* state, int rate);
// One frame: spectrum has frame_len + 1 bins, mask nb values (the network's
// gains of bins 0 .. nb - 1). Gains of bins 0 .. frame_len - 1 are left in
// state->gains; bin frame_len is never written. The spectrum is not changed.
void FB_NS_process(FB_NS_State* state, const float* spectrum, const float* mask);

// Sets one tuning word from a linear value (0.01 stores 327 for a floor):
// types 0-3 the decay words (Q15, the decay curve follows), 4-7 the four
// sensitivity words (Q14). Logs the word's name and value at INFO; other
// types log an ERROR and change nothing.
void Qorvak_NS_set_dnn_param(FB_NS_State* state, int type, float value);
