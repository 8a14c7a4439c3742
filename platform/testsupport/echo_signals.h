// Test signals for the echo cancellers: speech-like far-end and near-end
// noise, a synthetic room, and level measures. Fixed seeds throughout.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "test_signals.h"

namespace echotest {

constexpr int kRate = 48000;
constexpr int kFrame = 480;

// Noise shaped like speech: low-passed (two one-pole sections, most energy
// below 4 kHz) and switched on and off in syllable-like bursts.
std::vector<float> speech_like(size_t samples, unsigned seed, float level = 0.1f, bool bursts = true);

// Room: direct path after delay samples, then an exponentially decaying
// random tail of tail samples; overall gain sets the echo level.
std::vector<float> room(int delay, int tail, float gain, unsigned seed);

using aectest::convolve;
using aectest::energy;

inline double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// A two-microphone recording with echo of reference channel 0: far-end
// speech played into a synthetic room (each microphone its own path),
// near-end speech and a little noise. Segments, in frames: far end only,
// then double talk, then near end only.
struct Recording {
  size_t far_only = 0, double_talk = 0, near_only = 0;
  std::vector<float> far;                // reference channel 0 (= channel 1)
  std::vector<float> near;               // near-end speech as it reaches the microphones
  std::vector<std::vector<float>> echo;  // echo per microphone
  std::vector<std::vector<float>> mic;   // echo + near + noise per microphone
  size_t frames() const { return far_only + double_talk + near_only; }
};

Recording make_recording(size_t far_only, size_t double_talk, size_t near_only, int bulk_delay, unsigned seed);

// Latency of out against the near end, searched around a nominal value on
// the near-end-only part (the band split and the windows shift the peak
// by a few samples).
size_t find_latency(const Recording& r, const std::vector<float>& out, size_t nominal, size_t spread = 16);

// Figures of a processed recording (out[m]: output of microphone m,
// delayed by latency samples).
struct Figures {
  double erle_db = 0;        // far-end-only part after convergence, worst microphone
  double near_level_db = 0;  // near-end-only part: output level over near-end level
  double near_sdr_db = 0;    // near-end-only part: near end over the difference
};

Figures measure(const Recording& r, const std::vector<std::vector<float>>& out, size_t converge_frames, size_t latency);

}  // namespace echotest
