// Level and quality measures of test signals.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qk::pfft {
struct Plan;
}

namespace qktest {

// A packed real FFT plan of `size` points (qk_packedfft.h), kept by the
// calling thread for its later calls of the same size; null when the size
// is not one the FFT makes.
qk::pfft::Plan* fft_plan(size_t size);

// Signal to distortion of out against ref over [b, e), with the lag
// (0..max_lag samples of output delay) and gain that fit best.
double sdr_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
              size_t max_lag = 600);

// The output delay (0..max_lag samples) at which out correlates best,
// normalised, with ref over [b, e).
size_t best_lag(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e, size_t max_lag);

// The scale of ref in out over [b, e) (out already moved back by its
// latency) in dB: out's projection on ref. A phase turn counts as loss.
double projection_level_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e);

// The level in dB of ref's part of out over [b, e) (out already moved back
// by its latency), blind to phase: per frequency bin, out's transfer from
// ref averaged over Hann frames of `frame` samples, weighted by ref's
// spectrum. A filter that only turns phase (a fixed high-pass's) leaves it
// at 0 dB, where a projection on ref counts that turn as loss; noise in out
// that ref does not explain averages out over the frames (what remains is
// its power over their number). -300 dB for a stretch shorter than a frame.
double coherent_level_db(const std::vector<float>& ref, const std::vector<float>& out, size_t b, size_t e,
                         size_t frame = 2048);

// Energy of x[b, e) in double.
double energy(const std::vector<float>& x, size_t b, size_t e);

// The active speech level of x[b, e) at `rate`, as a mean square: over its
// whole 10 ms frames within 40 dB of the loudest one, so that the pauses
// between words count for nothing. 0 when every frame is silent. The SNR
// of a talker is this over the noise's mean square.
double active_power(const std::vector<float>& x, size_t b, size_t e, int rate);

}  // namespace qktest
