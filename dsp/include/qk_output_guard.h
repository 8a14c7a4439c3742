// The last stage of an engine whose gain stages may lift what they are
// given: a guard that keeps the output's energy at or below the input's,
// and a soft knee that keeps every sample within full scale.
// Both are per-frame, allocate nothing and add no delay.
#pragma once

namespace qk::dsp {

// The energy that entered an engine's chain and the energy its stages gave
// out before the last one, a gain control, over the last kGuardBlocks
// blocks of kGuardBlockFrames frames (1.6 s at 10 ms frames): the gain
// control may restore what the suppressor took from that window, never
// lift noise (or a talker in noise) above what came in. As the bound
// comes from the energy before the gain, it holds at once when the gain
// rises, with no lag. Energy below about -60 dB of full scale counts as
// that level: lifting an inaudible residual is no fault, and the gain of a
// talker in a quiet room stays.
inline constexpr int kGuardBlocks = 8;
inline constexpr int kGuardBlockFrames = 20;

struct GainGuard {
  double block_in[kGuardBlocks], block_out[kGuardBlocks];  // finished blocks
  int block_samples[kGuardBlocks];
  double current_in, current_out;  // the block under way
  int frames_in_block;
  int samples_held;  // in the window, the block under way included
  int block_pos;     // where the next finished block goes
  int blocks_done;   // finished blocks held, up to kGuardBlocks
  float gain;        // applied at the end of the last frame
  double quiet;      // power of -60 dB of full scale
};

// full_scale: the samples' full scale (1.0, or 32768 for 16-bit levels).
void gain_guard_init(GainGuard* g, float full_scale);

// in: the frame that entered the chain; out: what the chain made of it,
// its last stage having applied `stage_gain` (1 or more); out is scaled in
// place so that the stage's gain is at most sqrt(window energy in / window
// energy before the stage), the factor moved linearly over the frame from
// the last frame's. Frames of the same length every call.
void gain_guard_process(GainGuard* g, const float* in, float* out, int n, float stage_gain);

// Samples up to `knee` pass unchanged; beyond it a tanh curve, continuous
// in value and slope, bends them toward `ceiling`, which they never reach
// or pass. Non-finite samples become 0.
void soft_limit(float* x, int n, float knee, float ceiling);

// For 16-bit output: 32767/32768 of full scale, knee 0.9.
inline constexpr float kLimitKnee = 0.9f;
inline constexpr float kLimitCeiling = 32767.0f / 32768.0f;

}  // namespace qk::dsp
