// Bandwidth extension helpers: a detector that tells a narrow-band input
// (nothing above 4 kHz) from a wide-band one, and the output stage that
// builds the spectrum up to bin 320 from a denoised low band, repeating its
// phases upward with the period the detector chose.
#pragma once
#include <cstdint>

namespace qk::dsp {

inline constexpr int kBweLowBins = 160;    // bins 1..160 of the low band
inline constexpr int kBweOutBins = 320;    // bins 1..320 written
inline constexpr int kBweNarrowCutoff = 80;
inline constexpr int kBweWideCutoff = 160;

// Compares the 3..4 kHz band (bins 61..80) with the 4..5 kHz band (bins
// 81..100) of a 161-bin spectrum. Starts wide.
struct BandwidthDetector {
  int32_t down_frames = 20;
  int32_t up_frames = 20;
  float threshold_db = 30.0f;
  int32_t count = 0;
  float low_level = 0.0f;
  float high_level = 0.0f;
  int32_t cutoff = kBweWideCutoff;
  float smoothing = 0.7f;

  // One frame (161 interleaved complex bins); returns the cutoff, 80 or 160.
  int32_t update(const float* spectrum);
};

// out bins 1..320 (interleaved complex; bin 0 untouched) from:
//  - the phases of low[0..cutoff-1] (160 complex, bins 1..160), mirrored and
//    repeated upward: i < u as is, then 2u-1-i, i-2u, 4u-1-i;
//  - magnitudes low_magnitude[i] below `low_count`, ext_magnitude[i] (320)
//    from there;
//  - times `scale`.
void bwe_mirrored_output(const float* low, const float* low_magnitude, int low_count,
                         const float* ext_magnitude, int cutoff, float scale, float* out);

}  // namespace qk::dsp
