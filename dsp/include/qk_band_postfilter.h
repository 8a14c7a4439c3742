// Band post-filter of the DNN mask noise suppressors (FB_NS): from the power
// spectrum of a frame and the network's speech mask it computes one gain
// per bin of the hop. Below 8 kHz the mask, raised to a sensitivity
// exponent and weighted by a per-band speech presence estimated from
// mask-weighted speech and noise energies, is lifted onto the gain floor
// (the noise decay); above 8 kHz (32 and 48 kHz) gains come from a noise
// tracker with warm-up windows and a Wiener-type rule.
//
// The frequency grid (bin width, band table, ramps, high-band layout) is a
// parameter: the two-microphone engine runs it on 50 Hz bins, the
// four-microphone engine on 31.25 Hz bins. Parameters are 16-bit words:
// Q15 reads word / 32768, Q14 word / 16384, Q12 word / 4096.
#pragma once
#include <cstdint>

#include "qk_fbns_bands.h"

namespace qk::dnn {

// printf-style line writer of the library that runs the filter.
using LogFn = void (*)(const char* format, ...);

// One frequency grid. Bin limits are the integer part of Hz / bin width.
struct FbGrid {
  int gain_bins[4];    // hop at 8000, 16000, 32000, 48000 Hz
  int low_bins[4];     // bins the mask covers at those rates
  const FbNsBandWeight* rows;  // bin k >= 1 reads rows[k - 1]: lower band, its weight
  float bin0_weight;   // weight of band 0 for bin 0
  int lower_only_end;  // bins below this give no weight to the upper band
  int fraction_first, fraction_last;  // 200-2500 Hz: noise fraction
  int exponent_first, exponent_last;  // strictly between 2000 and 3000 Hz
  int exponent_steps;                 // (beta5 - beta4) / steps per bin
  int evidence_first;                 // 5000 Hz: first bin of the high-band evidence
  FbNsDecayRamps ramps;               // gain-floor ramps
  int narrow_step;   // bins per narrow high band (triangle of 2 * step - 1 taps)
  int narrow_count;  // narrow bands from the first bin above the mask
  int wide_first;    // first bin of the wide bands (48 kHz)
  int wide_step;     // bins per wide band (triangle of 2 * step - 1 taps)
};

// 160 low bins of 50 Hz (the two-microphone engine).
extern const FbGrid kFbGrid50Hz;
// 256 low bins of 31.25 Hz (the four-microphone engine's 512-point grid).
extern const FbGrid kFbGrid31Hz;

inline constexpr int kFbMaxLowBins = 256;
inline constexpr int kFbMaxGainBins = 768;
inline constexpr int kFbLowBands = 40;
inline constexpr int kFbHighBands = 40;

struct FB_NS {
  // Settable words.
  int16_t decay[4];      // Q15 gain floor of 0-600, 600-2500, 2500-5000 Hz, above (327)
  int16_t sens_lb;       // Q14 mask exponent below 2000 Hz (16383)
  int16_t sens_hb;       // Q14 mask exponent from 3000 Hz (16383)
  int16_t post_sens_lb;  // Q14 band-presence exponent, low band (16383)
  int16_t post_sens_hb;  // Q14 band-presence exponent, high band (16383)
  // Fixed words, set by the reset.
  int32_t presence_mode;    // 1: band presence estimated; otherwise 1
  int16_t ratio_bias;       // Q15 6553
  int16_t presence_floor;   // Q15 3276
  int16_t presence_slope;   // Q12 614
  int16_t prior_l[2];       // Q15 6553 / 6553 (low set, high set)
  int16_t prior_k[2];       // Q12 4914 / 4914
  int16_t hb_window;        // frames, 200 after warm-up
  int16_t hb_smooth;        // Q15 26213 after warm-up
  int16_t hb_threshold;     // Q12 10237
  int16_t hb_prior_floor;   // Q15 3276
  int16_t hb_noise_scale;   // Q12 4095
  int16_t hb_snr_exponent;  // Q14 16383
  int16_t hb_gain_exponent; // Q14 16383
  int16_t hb_snr_smooth;    // Q15 6553
  int16_t hb_prior_l;       // Q15 6553
  int16_t hb_prior_k;       // Q12 4914

  // Sizes of the rate (0 until a supported rate is set).
  int32_t rate;
  int32_t gain_bins;
  int32_t low_bins;
  int32_t low_bands;
  int32_t high_bands;

  float P[kFbMaxLowBins];      // power, written by the caller before a frame
  float M[kFbMaxLowBins];      // mask, written by the caller before a frame
  float D[kFbMaxLowBins];      // gain floor
  float A_bar[kFbLowBands];    // smoothed band SNR amplitude
  float I;                     // global presence
  float e;                     // noise fraction
  float G[kFbMaxGainBins];     // the gains

  float E[kFbHighBands], S[kFbHighBands], Min1[kFbHighBands], Min2[kFbHighBands];
  float Nh[kFbHighBands], Sh[kFbHighBands], Xh[kFbHighBands];
  int32_t counter;  // frames of the current tracking window
  int32_t warmup;   // high-band frames since the reset, up to the window

  const FbGrid* grid;
};

// Defaults and sizes for 8000, 16000, 32000 or 48000 Hz (any other rate
// leaves the sizes as they are, or none when they were never valid), then
// G and M to 1, A_bar and the high-band state to 0, counters to 0, and the
// gain floor.
void FB_NS_reset(FB_NS* s, int rate, const FbGrid& grid);

// Types 0-3: decay words (value x 32767), gain floor recomputed; types
// 4-7: exponent words (value x 16383), logged with their names. Products
// saturate to the 16-bit range. Other types log an error line.
void Qorvak_NS_set_dnn_param(FB_NS* s, int type, float value, LogFn log);

// One frame, after P and M have been filled: the low band, then at 32 and
// 48 kHz the high band from spectrum (interleaved bins up to gain_bins - 1;
// non-finite bins count as silence).
void FB_NS_process(FB_NS* s, const float* spectrum);

}  // namespace qk::dnn
