// Loops of the echo test signals, compiled with the library's
// optimisation (the test programs are built at -O0).
#include "echo_signals.h"

namespace echotest {

std::vector<float> speech_like(size_t samples, unsigned seed, float level, bool bursts) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> x(samples);
  float s1 = 0, s2 = 0;
  const float a = 0.6f;  // about 2.7 kHz corner per section
  for (size_t n = 0; n < samples; ++n) {
    s1 = a * s1 + (1 - a) * noise(rng);
    s2 = a * s2 + (1 - a) * s1;
    float env = 1.0f;
    if (bursts) {
      // 4 Hz syllables, 0.6 s phrases with 0.15 s pauses.
      const double t = double(n) / kRate;
      // The envelope swings between 0.1 and 1.0, and the seed shifts its phase, so signals of
      // different seeds do not pulse in step.
      env = float(0.55 + 0.45 * std::sin(2 * M_PI * 4.0 * t + 0.3 * seed));
      if (std::fmod(t, 0.75) > 0.6) env = 0.02f;
    }
    // The two sections leave unit noise at an RMS of about 0.36; the factor 3 brings it back to
    // about 1, so level is roughly the RMS where env is 1.
    x[n] = level * 3.0f * env * s2;
  }
  return x;
}

std::vector<float> room(int delay, int tail, float gain, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> h(size_t(delay + tail), 0.0f);
  h[size_t(delay)] = gain;
  // The tail falls by a factor e every tail / 5 samples: with tail 1200 that is every 240, ending
  // near exp(-5), under 1% of its start.
  for (int i = 1; i < tail; ++i) h[size_t(delay + i)] = gain * 0.3f * g(rng) * std::exp(-float(i) / (tail / 5.0f));
  return h;
}

Recording make_recording(size_t far_only, size_t double_talk, size_t near_only, int bulk_delay,
                                unsigned seed) {
  Recording r;
  r.far_only = far_only;
  r.double_talk = double_talk;
  r.near_only = near_only;
  const size_t n = r.frames() * kFrame;
  r.far = speech_like(n, seed, 0.15f);
  const size_t far_end = (far_only + double_talk) * kFrame;
  std::fill(r.far.begin() + long(far_end), r.far.end(), 0.0f);
  r.near = speech_like(n, seed + 100, 0.05f);
  std::fill(r.near.begin(), r.near.begin() + long(far_only * kFrame), 0.0f);
  std::mt19937 rng(seed + 200);
  std::normal_distribution<float> noise(0.0f, 0.0003f);  // about -70 dBFS
  for (int m = 0; m < 2; ++m) {
    // Microphone 1 gets the direct path 24 samples (0.5 ms) after microphone 0, and a random tail
    // of its own.
    r.echo.push_back(convolve(r.far, room(bulk_delay + 24 * m, 1200, 0.5f, seed + 10 + unsigned(m))));
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = r.echo.back()[i] + r.near[i] + noise(rng);
    r.mic.push_back(std::move(x));
  }
  return r;
}

size_t find_latency(const Recording& r, const std::vector<float>& out, size_t nominal,
                           size_t spread) {
  // Starting 20 frames (0.2 s) after the far end stops lets the echo tail die out before the
  // correlation.
  const size_t a = (r.far_only + r.double_talk) * kFrame + 20 * kFrame;
  // Stopping nominal + spread samples early keeps out[i + lag] in range at the largest lag, given
  // an output as long as the recording.
  const size_t b = r.frames() * kFrame - nominal - spread;
  size_t best = nominal;
  double best_c = -1e300;
  for (size_t lag = nominal > spread ? nominal - spread : 0; lag <= nominal + spread; ++lag) {
    double c = 0;
    for (size_t i = a; i < b; ++i) c += double(r.near[i]) * out[i + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

Figures measure(const Recording& r, const std::vector<std::vector<float>>& out, size_t converge_frames,
                       size_t latency) {
  Figures f;
  f.erle_db = 1e9;
  const size_t a = converge_frames * kFrame, b = r.far_only * kFrame;
  for (size_t m = 0; m < out.size(); ++m) {
    double in = 0, res = 0;
    for (size_t i = a; i < b; ++i) {
      in += double(r.mic[m][i]) * r.mic[m][i];
      res += double(out[m][i + latency]) * out[m][i + latency];
    }
    // Both sums span the same number of samples, so their ratio is the power ratio; the smallest
    // over the microphones is kept.
    f.erle_db = std::min(f.erle_db, db(in / res));
  }
  const size_t c = (r.far_only + r.double_talk) * kFrame + 20 * kFrame, d = r.frames() * kFrame - latency;
  double ne = 0, oe = 0, diff = 0;
  for (size_t i = c; i < d; ++i) {
    const double x = r.near[i], y = out[0][i + latency];
    ne += x * x;
    oe += y * y;
    diff += (y - x) * (y - x);
  }
  f.near_level_db = db(oe / ne);
  // The SDR also counts a level error: a near end passed at half amplitude gives a level of about
  // -6 dB and an SDR of about 6 dB.
  f.near_sdr_db = db(ne / diff);
  return f;
}

}  // namespace echotest
