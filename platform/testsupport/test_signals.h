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
inline std::vector<float> speech_like(int rate, double seconds, unsigned seed, float rms = 3000.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<float> out(total, 0.0f);
  const double nyq = rate / 2.0;
  size_t pos = 0;
  while (pos < total) {
    if (u(rng) < 0.2) {
      pos += static_cast<size_t>((0.08 + 0.22 * u(rng)) * rate);
      continue;
    }
    const size_t len = std::min(total - pos, static_cast<size_t>((0.12 + 0.18 * u(rng)) * rate));
    std::vector<double> seg(len);
    if (u(rng) < 0.7) {
      const double f0a = 100.0 + 120.0 * u(rng), f0b = f0a * (0.85 + 0.3 * u(rng));
      Resonator r1(300 + 600 * u(rng), 90, rate), r2(900 + 1500 * u(rng), 120, rate),
          r3(std::min(2500 + 1000 * u(rng), nyq - 300), 160, rate);
      double phase = 0.0;
      for (size_t i = 0; i < len; ++i) {
        const double f0 = f0a + (f0b - f0a) * i / len;
        phase += f0 / rate;
        double x = 0.02 * (u(rng) - 0.5);
        if (phase >= 1.0) {
          phase -= 1.0;
          x += 1.0;
        }
        seg[i] = r1(x) + 0.6 * r2(x) + 0.3 * r3(x);
      }
    } else {
      Resonator r(std::min(2500 + 3000 * u(rng), nyq - 500), 1500, rate);
      for (size_t i = 0; i < len; ++i) seg[i] = r(u(rng) - 0.5);
    }
    double energy = 0.0;
    for (size_t i = 0; i < len; ++i) {
      seg[i] *= std::sqrt(std::sin(std::numbers::pi * (i + 0.5) / len));
      energy += seg[i] * seg[i];
    }
    const double scale = rms * (0.5 + u(rng)) / std::sqrt(energy / len + 1e-30);
    for (size_t i = 0; i < len; ++i) out[pos + i] = static_cast<float>(seg[i] * scale);
    pos += len;
  }
  return out;
}

// Direct path of `gain` after delay_samples, then an exponentially decaying
// noise tail of tail_samples (60 dB down at its end).
inline std::vector<float> room_ir(int delay_samples, int tail_samples, float gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> h(static_cast<size_t>(delay_samples + tail_samples + 1), 0.0f);
  h[delay_samples] = gain;
  const double tau = tail_samples / 6.9;
  for (int i = 1; i <= tail_samples; ++i)
    h[delay_samples + i] = static_cast<float>(0.25 * gain * g(rng) * std::exp(-i / tau));
  return h;
}

inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  std::vector<size_t> taps;
  for (size_t k = 0; k < h.size(); ++k)
    if (h[k] != 0.0f) taps.push_back(k);
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0.0;
    for (size_t k : taps) {
      if (k > n) break;
      acc += static_cast<double>(h[k]) * x[n - k];
    }
    y[n] = static_cast<float>(acc);
  }
  return y;
}

inline double energy(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// The canceller benchmarks' 20 s scene: 0-8 s echo only, 8-13 s double
// talk, 13-16 s echo only, 16-20 s near only, with a little background
// noise so that no stretch is digitally silent. Seeds seed .. seed + 3.
struct DoubleTalkScene {
  std::vector<float> far, mic, talker;  // talker: the clean near end in mic
  size_t dt_begin, dt_end, echo2_end, total;
};

inline DoubleTalkScene double_talk_scene(int rate, unsigned seed) {
  DoubleTalkScene s;
  s.dt_begin = 8 * size_t(rate);
  s.dt_end = 13 * size_t(rate);
  s.echo2_end = 16 * size_t(rate);
  s.total = 20 * size_t(rate);
  s.far = speech_like(rate, 20.0, seed, 4000.0f);
  std::fill(s.far.begin() + long(s.echo2_end), s.far.end(), 0.0f);
  s.mic = convolve(s.far, room_ir(160, 640, 0.5f, seed + 1));
  const std::vector<float> voice = speech_like(rate, 20.0, seed + 2, 2500.0f);
  s.talker.assign(s.total, 0.0f);
  for (size_t i = s.dt_begin; i < s.dt_end; ++i) s.talker[i] = voice[i];
  for (size_t i = s.echo2_end; i < s.total; ++i) s.talker[i] = voice[i];
  std::mt19937 rng(seed + 3);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (size_t i = 0; i < s.total; ++i) s.mic[i] += s.talker[i] + noise(rng);
  return s;
}

// 10 log10 of the energy ratio of input and output.
inline double erle_db(const float* in, const float* out, size_t n) {
  return 10.0 * std::log10((energy(in, n) + 1e-9) / (energy(out, n) + 1e-9));
}

}  // namespace aectest

namespace aectest {

// Pink noise (a three-pole approximation of a 1/f spectrum) at the
// given rms, fixed seed.
inline std::vector<float> pink_noise(size_t samples, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(samples);
  double b0 = 0, b1 = 0, b2 = 0, e = 0;
  for (size_t n = 0; n < samples; ++n) {
    const double w = g(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    x[n] = b0 + b1 + b2 + w * 0.1848;
    e += x[n] * x[n];
  }
  const double k = samples ? rms / std::sqrt(e / samples + 1e-30) : 0.0;
  std::vector<float> out(samples);
  for (size_t n = 0; n < samples; ++n) out[n] = static_cast<float>(k * x[n]);
  return out;
}

}  // namespace aectest
