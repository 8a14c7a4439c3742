// The 50 Hz band table and the decay-floor ramps of the noise-suppression
// post filters: the full-band filter of the neural noise suppressors
// (qk_fbns) and the speech engines' band post-filter (qk_dnnmask) read the
// same rows and ramps.
#pragma once
#include <cstdint>

// One row of the low-bin band table: bin k gives `weight` to band `band`
// and 1 - weight to band + 1 (bin 1 gives its weight to band 0 only).
struct FbNsBandWeight {
  int32_t band;
  float weight;
};

// Rows for bins 1..159 (row i is bin i + 1) on the 50 Hz grid.
inline constexpr int kFbNsBandRows = 159;
extern const FbNsBandWeight LB_BANDS[kFbNsBandRows];

// The same 40 bands on the 31.25 Hz grid of the 512-point framing: row k is
// bin k (rows 0..255 are used). Derived from LB_BANDS: a bin's position on
// the band scale (band + 1 - weight) is interpolated linearly in frequency
// between the 50 Hz bins, band 39 sits at 8 kHz, and below 100 Hz the
// 100-150 Hz slope continues down to band 0's centre (about 80 Hz), under
// which everything is band 0. Equal frequencies therefore get equal rows.
inline constexpr int kFbNsBandRows31Hz = 772;
struct FbNsBandRows31Hz {
  FbNsBandWeight rows[kFbNsBandRows31Hz];
};
extern const FbNsBandRows31Hz LB_BANDS_31HZ;

// Weight of the upper band for bin k (k >= 1) of LB_BANDS.
inline float fbns_upper_weight(int k) { return k == 1 ? 0.0f : 1.0f - LB_BANDS[k - 1].weight; }

// Triangular band window of 2 * half - 1 taps, peak 1.0 in the middle and
// 1 / half at both ends: 9 taps of step 0.2 (half 5), 39 taps of step 0.05
// (half 20).
constexpr float fbns_triangle_weight(int m, int half) {
  const int up = m + 1, down = 2 * half - 1 - m;
  return float(up < down ? up : down) / float(half);
}

// Bins of the three ramps of the decay curve, first and last inclusive:
// between the four decay words, the floor rises or falls linearly over
// each ramp.
struct FbNsDecayRamps {
  int first[3];
  int last[3];
};
// 500-800 Hz, 2250-2750 Hz and 4550-5450 Hz on the 50 Hz grid.
inline constexpr FbNsDecayRamps kFbNsRamps50Hz{{10, 45, 91}, {16, 55, 109}};

// Fills curve[0 .. n) from the four Q15 decay words (the floor of 0-600,
// 600-2500, 2500-5000 Hz and above) and returns the last value (decay_band
// [0] / 32768 when n is 0). curve may be null when only the end is wanted.
float fbns_decay_curve(const int16_t decay_band[4], const FbNsDecayRamps& ramps, float* curve,
                       int n);

// value x scale truncated towards zero into a tuning word; products beyond
// the 16-bit range saturate rather than wrap, and NaN stores 0.
int16_t fbns_q_word(float value, float scale);
