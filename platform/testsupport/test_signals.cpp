// Loops of the test signals, compiled with the library's optimisation:
// the test programs themselves are built at -O0 for a short build, where
// these per-sample loops over seconds of audio cost minutes under the
// sanitizers.
#include "test_signals.h"

#include <cmath>

namespace aectest {

std::vector<float> speech_like(int rate, double seconds, unsigned seed, float rms) {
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

std::vector<float> room_ir(int delay_samples, int tail_samples, float gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> h(static_cast<size_t>(delay_samples + tail_samples + 1), 0.0f);
  h[delay_samples] = gain;
  const double tau = tail_samples / 6.9;
  for (int i = 1; i <= tail_samples; ++i)
    h[delay_samples + i] = static_cast<float>(0.25 * gain * g(rng) * std::exp(-i / tau));
  return h;
}

// The scenes' rooms are thousands of taps over tens of seconds: billions
// of products whose every load the address sanitizer would check, though
// every index below is inside x, h and y by construction.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  std::vector<size_t> taps;
  for (size_t k = 0; k < h.size(); ++k)
    if (h[k] != 0.0f) taps.push_back(k);
  if (taps.empty()) return y;
  // Each output sums its taps in order, in double: some scenes' figures
  // move with the last bit of their input. Where every tap is inside the
  // signal, eight outputs are summed side by side (the same order per
  // output, so the same result) for the vector units.
  const auto one = [&](size_t n) {
    double acc = 0.0;
    for (size_t k : taps) {
      if (k > n) break;
      acc += static_cast<double>(h[k]) * x[n - k];
    }
    y[n] = static_cast<float>(acc);
  };
  constexpr size_t kLanes = 8;
  size_t n = 0;
  for (; n < x.size() && n < taps.back(); ++n) one(n);
  for (; n + kLanes <= x.size(); n += kLanes) {
    double acc[kLanes] = {};
    for (size_t k : taps) {
      const double hk = h[k];
      const float* xp = x.data() + (n - k);
      for (size_t j = 0; j < kLanes; ++j) acc[j] += hk * xp[j];
    }
    for (size_t j = 0; j < kLanes; ++j) y[n + j] = static_cast<float>(acc[j]);
  }
  for (; n < x.size(); ++n) one(n);
  return y;
}

double energy(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

DoubleTalkScene double_talk_scene(int rate, unsigned seed) {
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

std::vector<float> pink_noise(size_t samples, float rms, unsigned seed) {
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
