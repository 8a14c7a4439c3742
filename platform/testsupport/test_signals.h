// Synthetic signals for the echo-canceller tests and benchmark: a
// speech-like far end (voiced syllables with formants, noise bursts and
// pauses), room impulse responses and level measures.
#pragma once

#include <math.h>

#include <algorithm>
#include <numbers>
#include <random>
#include <vector>

namespace aectest {

// Two-pole resonator at f Hz with bandwidth bw Hz, unit gain near f.
class Resonator {
 public:
  Resonator(double f, double bw, int rate) {
    const double r = std::exp(-std::numbers::pi * bw / rate);
    a1_ = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate);
    a2_ = -r * r;
    g_ = 1.0 - r;
  }
  double operator()(double x) {
    const double y = g_ * x + a1_ * y1_ + a2_ * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_, a2_, g_, y1_ = 0.0, y2_ = 0.0;
};

// Syllables of 120-300 ms (70 % voiced: pitch pulses through three formant
// resonators; else noise bursts), pauses of 80-300 ms between some of them,
// each syllable at rms x 0.5..1.5 under a half-sine envelope.
std::vector<float> speech_like(int rate, double seconds, unsigned seed, float rms = 3000.0f);

// Direct path of `gain` after delay_samples, then an exponentially decaying
// noise tail of tail_samples (60 dB down at its end).
std::vector<float> room_ir(int delay_samples, int tail_samples, float gain, unsigned seed);

// y = h * x, cut to the length of x; sums in double.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h);

// Energy of x[0, n) in double.
double energy(const float* x, size_t n);

// The canceller benchmarks' 20 s scene: 0-8 s echo only, 8-13 s double
// talk, 13-16 s echo only, 16-20 s near only, with a little background
// noise so that no stretch is digitally silent. Seeds seed .. seed + 3.
struct DoubleTalkScene {
  std::vector<float> far, mic, talker;  // talker: the clean near end in mic
  size_t dt_begin, dt_end, echo2_end, total;
};

DoubleTalkScene double_talk_scene(int rate, unsigned seed);

// 10 log10 of the energy ratio of input and output.
inline double erle_db(const float* in, const float* out, size_t n) {
  return 10.0 * std::log10((energy(in, n) + 1e-9) / (energy(out, n) + 1e-9));
}

// Pink noise (a three-pole approximation of a 1/f spectrum) at the
// given rms, fixed seed.
std::vector<float> pink_noise(size_t samples, float rms, unsigned seed);

}  // namespace aectest
