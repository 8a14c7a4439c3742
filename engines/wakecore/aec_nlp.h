// The keyword engine's second echo canceller: per microphone the shared
// two-path MDF filter on 64-sample blocks (128-point transforms, two
// references, 8 partitions), then a residual-echo gain per microphone on the
// 320-point short-time spectra. 2 x 160 planar samples in, 2 x 160 out, on
// the 16-bit scale; the block assembly delays the output by 48 samples.
#pragma once

#include <cstdint>

#include "mdf_core.h"
#include "residual_gain.h"
#include "speex_fft.h"

namespace qk::wake {
inline constexpr int kAecNlpBlock = 64;
inline constexpr int kAecNlpPartitions = 8;  // x 2 references: 16 weight spectra per microphone
inline constexpr int kAecNlpDelay = 48;
inline constexpr int kAecNlpDivergenceBlocks = 5;
inline constexpr float kAecNlpDivergenceSum = 0.2f;
}  // namespace qk::wake

// Smoothed block powers of a microphone and of its filter output, and a
// floor added to the microphone's so near silence weighs nothing.
struct AecNlpLevel {
  float mic;
  float out;
  float least;
};

struct AecNlpState {
  uint64_t frame_count;
  // Block assembly: per microphone and reference the samples not yet
  // filtered, per microphone the filtered samples not yet handed out.
  float pending_mic[2][qk::wake::kAecNlpBlock];
  float pending_ref[2][qk::wake::kAecNlpBlock];
  int pending;
  float queue[2][4 * qk::wake::kAecNlpBlock];
  int queued;
  qk::echo::MdfFilter* filter[2];
  uint8_t diverged[2];  // set by the filter, cleared by the suppressor
  // Divergence test per microphone: the excess of the filter output's
  // level over the microphone's in the last blocks.
  AecNlpLevel level[2];
  float excess[2][qk::wake::kAecNlpDivergenceBlocks];
  int excess_at;
  uint32_t clears[2];  // weight blocks cleared since creation
  QorvakFftSetup* fft;  // 320 points
  float mic_tail[2][qk::wake::kAecNlpDelay];  // the microphones, delayed like the filter output
  float mic_hist[2][160];
  float out_hist[2][160];
  float overlap[2][160];
  qk::echo::ResidualGain gain[2];
  // Working memory of one frame.
  float filtered[2][160];
  float aligned[2 * 160];
  float frame[320];
  float M[2][161 * 2];
  float Q[2][161 * 2];
};

// Null and "aec Init error\n" in the engine log when memory is short.
AecNlpState* aecNlp_create();
// Start values, also the engine's reset; the transforms stay.
void aecNlp_init(AecNlpState* st);
void aecNlp_free(AecNlpState* st);  // null is ignored
// ref, mic, out: 2 x 160 planar; flag is not used. Returns 1.
int aecNlp_process(AecNlpState* st, const float* ref, const float* mic, float* out, int flag);
