// Meeting-speech gain control: one real gain per 10 ms frame (161 bins of a
// 320-point spectrum at 16 kHz), raised slowly toward a fixed loudness
// while the noise suppressor's mask says speech, never below 1 nor above
// the configured maximum. Shared by the speech engines; the presence
// estimate is also the keyword engine's.
#pragma once
#include <cstdint>

#include "speex_fft.h"

struct MeetingAgc {
  int32_t frame_count;
  float target;
  float presence_weight;  // B
  float wt[161];
  float level_power;  // A
  float gain;
  float max_gain;
  float rise;
  float fall;
  float prev_level;
  float ceiling;
  float ratio_avg;  // g
  QorvakFftSetup* fft;
  float overlap[160];
  // Working memory of one frame.
  float frame[320];
};

namespace qk::agc {

// Speech presence from the ratio average g: 0.1 + 0.9 g / (g + 0.15).
inline float presence_from_ratio(float g) { return 0.1f + 0.9f * (1.0f / (0.15f / g + 1.0f)); }

// One step of the speech presence estimate over bins 2..69 of the scaled
// spectrum Y (161 complex) with the mask m; updates the ratio average g.
float presence(const float* Y, const float* m, float& g);

}  // namespace qk::agc

// Null (and a log line) when out of memory; a transform that cannot be
// made is logged and left null, and the record then never transforms.
MeetingAgc* meetingSpeakAGC_create();
void meetingSpeakAGC_init(MeetingAgc* st);
void meetingSpeakAGC_reset(MeetingAgc* st);
void meetingSpeakAGC_free(MeetingAgc* st);
// spec: 161 complex bins of the windowed frame; mask: 161; scratch is not
// used; out_spec: 161 complex; out: 160 samples. Returns 1; 0 without a
// transform (out then untouched, out_spec = spec).
int meetingSpeakAGC_process(MeetingAgc* st, const float* spec, const float* mask, float* scratch, float* out_spec,
                            float* out);
