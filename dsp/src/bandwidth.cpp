/*
 * Judges from the level gap between bins 61-80 and 81-100 whether the upper band is empty, and
 * builds a wider spectrum from low-band phases and given magnitudes. The detector keeps smoothed
 * levels and a frame count between calls, so it needs the frames in order.
 */
#include "qk_bandwidth.h"

#include <cmath>

namespace qk::dsp {

namespace {

float band_level_db(const float* z, int first, int last) {
  float sum = 0.0f;
  for (int k = first; k <= last; ++k) sum += z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1];
  // The added 1e-16 makes silence -160 dB instead of minus infinity.
  return 10.0f * std::log10(sum / float(last - first + 1) + 1e-16f);
}

}  // namespace

int32_t BandwidthDetector::update(const float* z) {
  const float low = band_level_db(z, 61, 80);
  const float high = band_level_db(z, 81, 100);
  low_level = smoothing * low_level + (1.0f - smoothing) * low;
  high_level = smoothing * high_level + (1.0f - smoothing) * high;
  const float gap = low_level - high_level;
  if (cutoff == kBweWideCutoff) {
    // A gap this wide in one frame is a narrow-band source for sure.
    if (low - high > 50.0f) {
      cutoff = kBweNarrowCutoff;
    } else if (gap > threshold_db) {
      // Returning early skips the reset of count below, so only an unbroken run of such frames
      // switches the cutoff.
      if (++count < down_frames) return cutoff;
      cutoff = kBweNarrowCutoff;
    }
  } else if (gap < threshold_db) {
    if (++count < up_frames) return cutoff;
    cutoff = kBweWideCutoff;
  }
  count = 0;
  return cutoff;
}

void bwe_mirrored_output(const float* low, const float* low_magnitude, int low_count,
                         const float* ext_magnitude, int cutoff, float scale, float* out) {
  const int u = cutoff;
  for (int i = 0; i < kBweOutBins; ++i) {
    int j;
    // The source index folds back and forth: with u = 80, bins 79 and 80 both read 79, and bins
    // 159 and 160 both read 0.
    if (i < u) j = i;
    else if (i < 2 * u) j = 2 * u - 1 - i;
    else if (i < 3 * u) j = i - 2 * u;
    else j = 4 * u - 1 - i;
    const float re = low[2 * j], im = low[2 * j + 1];
    const float n = std::sqrt(re * re + im * im) + 1e-7f;
    const float mag = (i < low_count ? low_magnitude[i] : ext_magnitude[i]) * scale;
    out[2 * (i + 1)] = re / n * mag;
    out[2 * (i + 1) + 1] = im / n * mag;
  }
}

}  // namespace qk::dsp
