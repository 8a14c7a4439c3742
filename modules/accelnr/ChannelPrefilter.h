// Per-channel time-domain pre-filter of the headphone-reuse models: a
// fourth-order Butterworth high-pass as two biquads, coefficients stored in
// Q28 per design and rate. All parts live in the filter's own arena.
#pragma once
#include <cstdint>
#include <memory>

namespace qk::accelnr {

inline constexpr int kPrefilterArenaBytes = 102400;
inline constexpr int kPrefilterMaxSections = 8;
inline constexpr int kPrefilterDesign = 2;  // 120 Hz
inline constexpr int kPrefilterErrParam = 16;
inline constexpr int kPrefilterErrMemory = 4;

// One stored coefficient set: enable, section count, gain (dB), then per
// section a1, a2, b0, b1, b2 in Q28.
struct PrefilterSet {
  int16_t enable;
  int16_t sections;
  int16_t gain_db;
  int32_t coef[2][5];
};
// Design 1..4 (100, 120, 150, 200 Hz) for 48000 Hz, 16000 Hz and any other rate.
const PrefilterSet& prefilter_set(int design, int rate);

struct PrefilterHeader {
  int32_t frame_size;
  int32_t sample_rate;
};

struct PrefilterCore {
  int32_t enabled;
  int32_t sections;
  float gain;
  float a[kPrefilterMaxSections][2];
  float b[kPrefilterMaxSections][3];
  float w[kPrefilterMaxSections][2];
};

struct ChannelPrefilter {
  int32_t frame_size = 0;
  int32_t sample_rate = 0;
  int16_t design = kPrefilterDesign;
  int16_t gain_db = 0;
  std::unique_ptr<uint8_t[]> block;
  uint8_t* cursor = nullptr;
  uint8_t* end = nullptr;
  PrefilterHeader* header = nullptr;
  int16_t* params = nullptr;  // six words: [3] design, [4] gain in dB
  PrefilterCore* filter = nullptr;
  int error = 0;  // 0, or the error code of the failed step
};

// Builds the filter in its arena from frame_size, sample_rate, design and
// gain_db; null (error set) when a step fails.
PrefilterCore* channel_prefilter_init(ChannelPrefilter* p);
// x is filtered in place; y receives the gained result (y may be x).
void channel_prefilter_run(ChannelPrefilter* p, float* x, float* y);

}  // namespace qk::accelnr
