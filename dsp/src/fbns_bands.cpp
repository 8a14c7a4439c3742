/*
 * Maps frequency bins to pairs of neighbouring perceptual bands and adds two numeric helpers. A 50
 * Hz table is the source: band_position reads it as a continuous scale, and build_rows_31hz
 * samples that scale every 31.25 Hz into a second table of the same form. The helpers use neither
 * table.
 */
#include "qk_fbns_bands.h"

// Band of each low bin on a perceptual scale, linear between the centres
// of adjacent bands (band 31 at 4 kHz, band 39 at 8 kHz).
constexpr FbNsBandWeight LB_BANDS[kFbNsBandRows] = {
    {0, 0.4513f}, {0, 0.6349f}, {1, 0.7256f}, {2, 0.8232f}, {3, 0.9299f}, {3, 0.0479f},
    {4, 0.1789f}, {5, 0.3248f}, {6, 0.4871f}, {7, 0.6671f}, {8, 0.8659f}, {8, 0.0843f},
    {9, 0.3232f}, {10, 0.5830f}, {11, 0.8639f}, {11, 0.1662f}, {12, 0.4899f}, {13, 0.8349f},
    {13, 0.2009f}, {14, 0.5877f}, {15, 0.9948f}, {15, 0.4218f}, {16, 0.8681f}, {16, 0.3333f},
    {17, 0.8167f}, {17, 0.3177f}, {18, 0.8358f}, {18, 0.3703f}, {19, 0.9205f}, {19, 0.4859f},
    {19, 0.0659f}, {20, 0.6599f}, {20, 0.2673f}, {21, 0.8874f}, {21, 0.5199f}, {21, 0.1641f},
    {22, 0.8195f}, {22, 0.4857f}, {22, 0.1621f}, {23, 0.8484f}, {23, 0.5440f}, {23, 0.2486f},
    {24, 0.9618f}, {24, 0.6832f}, {24, 0.4124f}, {24, 0.1490f}, {25, 0.8929f}, {25, 0.6435f},
    {25, 0.4007f}, {25, 0.1642f}, {26, 0.9336f}, {26, 0.7088f}, {26, 0.4894f}, {26, 0.2753f},
    {26, 0.0663f}, {27, 0.8620f}, {27, 0.6624f}, {27, 0.4672f}, {27, 0.2762f}, {27, 0.0893f},
    {28, 0.9063f}, {28, 0.7270f}, {28, 0.5513f}, {28, 0.3791f}, {28, 0.2102f}, {28, 0.0445f},
    {29, 0.8819f}, {29, 0.7222f}, {29, 0.5653f}, {29, 0.4112f}, {29, 0.2597f}, {29, 0.1108f},
    {30, 0.9642f}, {30, 0.8201f}, {30, 0.6782f}, {30, 0.5384f}, {30, 0.4008f}, {30, 0.2653f},
    {30, 0.1317f}, {31, 1.0000f}, {31, 0.8531f}, {31, 0.7081f}, {31, 0.5652f}, {31, 0.4241f},
    {31, 0.2848f}, {31, 0.1474f}, {31, 0.0116f}, {32, 0.8776f}, {32, 0.7451f}, {32, 0.6142f},
    {32, 0.4849f}, {32, 0.3571f}, {32, 0.2307f}, {32, 0.1057f}, {33, 0.9821f}, {33, 0.8599f},
    {33, 0.7390f}, {33, 0.6193f}, {33, 0.5009f}, {33, 0.3837f}, {33, 0.2678f}, {33, 0.1529f},
    {33, 0.0393f}, {34, 0.9267f}, {34, 0.8153f}, {34, 0.7049f}, {34, 0.5956f}, {34, 0.4873f},
    {34, 0.3801f}, {34, 0.2738f}, {34, 0.1686f}, {34, 0.0643f}, {35, 0.9609f}, {35, 0.8586f},
    {35, 0.7571f}, {35, 0.6565f}, {35, 0.5569f}, {35, 0.4581f}, {35, 0.3602f}, {35, 0.2632f},
    {35, 0.1670f}, {35, 0.0717f}, {36, 0.9772f}, {36, 0.8836f}, {36, 0.7907f}, {36, 0.6987f},
    {36, 0.6075f}, {36, 0.5170f}, {36, 0.4274f}, {36, 0.3385f}, {36, 0.2504f}, {36, 0.1630f},
    {36, 0.0764f}, {37, 0.9905f}, {37, 0.9054f}, {37, 0.8210f}, {37, 0.7374f}, {37, 0.6544f},
    {37, 0.5722f}, {37, 0.4907f}, {37, 0.4099f}, {37, 0.3298f}, {37, 0.2503f}, {37, 0.1716f},
    {37, 0.0935f}, {37, 0.0161f}, {38, 0.9394f}, {38, 0.8633f}, {38, 0.7879f}, {38, 0.7131f},
    {38, 0.6390f}, {38, 0.5655f}, {38, 0.4927f}, {38, 0.4205f}, {38, 0.3489f}, {38, 0.2779f},
    {38, 0.2075f}, {38, 0.1377f}, {38, 0.0686f}
};

namespace {

// Position of a frequency on the band scale of LB_BANDS.
constexpr double band_position(double hz) {
  // Row i holds bin i + 1; its weight is the share of the named band, the rest going to the next.
  // Bin 80 (4 kHz) reads {31, 1.0} and gives 31.
  const auto at = [](int bin) {  // 50 Hz bins 2..160
    if (bin >= kFbNsBandRows + 1) return 39.0;
    const FbNsBandWeight& r = LB_BANDS[bin - 1];
    return double(r.band) + 1.0 - double(r.weight);
  };
  if (hz >= 8000.0) return 39.0;
  // The first row would give 0.5487, above bin 2's 0.3651, so the line through bins 2 and 3 is
  // extended downwards instead: 93.75 Hz gives about 0.251, 62.5 Hz stops at 0.
  if (hz < 100.0) {
    const double slope = (at(3) - at(2)) / 50.0;
    const double p = at(2) - slope * (100.0 - hz);
    return p > 0.0 ? p : 0.0;
  }
  const int lo = int(hz / 50.0);
  const double frac = hz / 50.0 - double(lo);
  return at(lo) + frac * (at(lo + 1) - at(lo));
}

constexpr FbNsBandRows31Hz build_rows_31hz() {
  FbNsBandRows31Hz t{};
  for (int k = 0; k < 256; ++k) {
    const double p = band_position(31.25 * k);
    int band = int(p);
    // Keeps band + 1 valid: position 39 becomes band 38 with weight 0.
    if (band > 38) band = 38;
    t.rows[k] = {band, float(1.0 - (p - double(band)))};
  }
  return t;
}

}  // namespace

constexpr FbNsBandRows31Hz LB_BANDS_31HZ = build_rows_31hz();

// Saturates because casting an out-of-range float is undefined; fractions are cut toward zero.
// With scale 32768, 0.5 gives 16384 and 1.0 gives 32767.
int16_t fbns_q_word(float value, float scale) {
  const float v = value * scale;
  if (!(v == v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

// Moves through four Q15 levels along three ramps, holding the value outside them. The value is
// carried from bin to bin, so curve may be null when only the last one is wanted.
float fbns_decay_curve(const int16_t decay_band[4], const FbNsDecayRamps& ramps, float* curve,
                       int n) {
  float step[3];
  for (int r = 0; r < 3; ++r) {
    const float diff = float(decay_band[r + 1] - decay_band[r]) * (1.0f / 32768.0f);
    // Counts both end bins, so the next level is reached on the ramp's last bin: 16384 to 24576
    // over four bins gives 0.5625, 0.625, 0.6875, 0.75.
    step[r] = diff / float(ramps.last[r] - ramps.first[r] + 1);
  }
  float x = decay_band[0] * (1.0f / 32768.0f);
  for (int k = 0; k < n; ++k) {
    for (int r = 0; r < 3; ++r)
      if (k >= ramps.first[r] && k <= ramps.last[r]) x += step[r];
    if (curve) curve[k] = x;
  }
  return x;
}

