// Echo scenes of the two-microphone engine at 48 kHz, shared by its tests
// and its benchmark: a stereo far end spoken by espeak-ng, played by two
// loudspeakers of a synthetic room with its own path to each microphone; a
// near talker joining in the last third; pink noise 20 dB below the near
// speech. The far end stops before the end, leaving a near-only stretch.
// The near talker and the noise reach both microphones alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "qk_packedfft.h"
#include "scenes.h"
#include "signal_metrics.h"
#include "test_signals.h"

namespace qk::vc2test {

inline constexpr int kSceneRate = 48000;
inline constexpr int kSceneFrames = 1000;       // 10 s
inline constexpr int kNearStartFrame = 667;     // the last third
inline constexpr int kFarEndFrame = 800;        // near only from here

struct EchoScene {
  std::vector<float> mic[2];      // 48 kHz, 16-bit scale
  std::vector<float> ref[2];      // the two loudspeaker signals
  std::vector<float> near[2];     // the near talker as each microphone hears it
  std::vector<float> noise[2];
  bool ok() const { return !mic[0].empty(); }
  // The same scene with the loudspeakers silent.
  EchoScene without_echo() const {
    EchoScene q = *this;
    for (int m = 0; m < 2; ++m) {
      std::fill(q.ref[m].begin(), q.ref[m].end(), 0.0f);
      for (size_t i = 0; i < q.mic[m].size(); ++i) q.mic[m][i] = near[m][i] + noise[m][i];
    }
    return q;
  }
};

// x convolved with h, cut to x's length, by one transform of the whole
// signal (the direct form takes minutes on 250 ms tails).
inline std::vector<float> fft_convolve(const std::vector<float>& x, const std::vector<float>& h) {
  int n = 2;
  while (n < static_cast<int>(x.size() + h.size())) n *= 2;
  qk::pfft::Plan* plan = qk::pfft::init(n);
  std::vector<float> a(n, 0.0f), b(n, 0.0f);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(h.begin(), h.end(), b.begin());
  qk::pfft::forward(plan, a.data(), a.data());
  qk::pfft::forward(plan, b.data(), b.data());
  a[0] *= b[0];
  a[n - 1] *= b[n - 1];
  for (int i = 1; i < n - 1; i += 2) {
    const float re = a[i] * b[i] - a[i + 1] * b[i + 1];
    a[i + 1] = a[i] * b[i + 1] + a[i + 1] * b[i];
    a[i] = re;
  }
  qk::pfft::inverse(plan, a.data(), a.data());
  qk::pfft::destroy(plan);
  // Forward scales by 1/n once per spectrum; the product needs it once.
  std::vector<float> y(x.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = a[i] * static_cast<float>(n);
  return y;
}

// Sources s reach microphone m through room_ir(delay[s][m], tail,
// gain[s][m]) of the test signals.
inline void room_sum(const std::vector<float>* sources, int count, const int (*delay)[2], const float (*gain)[2],
                     int tail, unsigned seed, std::vector<float>* mics) {
  for (int m = 0; m < 2; ++m) mics[m].assign(sources[0].size(), 0.0f);
  for (int t = 0; t < count; ++t)
    for (int m = 0; m < 2; ++m) {
      const std::vector<float> y =
          fft_convolve(sources[t], aectest::room_ir(delay[t][m], tail, gain[t][m], seed + 10 * t + m));
      for (size_t i = 0; i < y.size(); ++i) mics[m][i] += y[i];
    }
}

inline std::vector<float> scaled_to(std::vector<float> x, double rms) {
  const double e = qktest::energy(x, 0, x.size());
  const float g = static_cast<float>(rms / std::sqrt(e / static_cast<double>(x.size()) + 1e-9));
  for (float& v : x) v *= g;
  return x;
}

// tail: reverberant tail of every loudspeaker path in samples (48 kHz);
// the direct paths arrive within 6 ms. A state root must be active.
inline EchoScene make_echo_scene(int tail) {
  EchoScene s;
  const size_t n = static_cast<size_t>(kSceneFrames) * 480;
  std::vector<float> far = qktest::spoken(
      "en-us",
      "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, and the shells "
      "she sells are surely sea shells. A stitch in time saves nine.",
      kSceneRate);
  std::vector<float> near = qktest::spoken(
      "en-gb-x-rp", "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck?",
      kSceneRate);
  if (far.empty() || near.empty()) return s;
  far = scaled_to(qktest::fill_to(far, n, kSceneRate), 4000.0);
  const size_t far_end = static_cast<size_t>(kFarEndFrame) * 480;
  for (size_t i = far_end; i < n; ++i) far[i] = 0.0f;
  const qktest::StereoFarEnd stereo = qktest::stereo_far_end(far, 36, 0.8f);
  s.ref[0] = stereo.left;
  s.ref[1] = stereo.right;

  // Loudspeaker 0 left of the array, loudspeaker 1 right of it.
  const std::vector<float> speakers[2] = {stereo.left, stereo.right};
  const int delay[2][2] = {{96, 101}, {150, 144}};
  const float gain[2][2] = {{0.9f, 0.8f}, {0.6f, 0.7f}};
  std::vector<float> echo[2];
  room_sum(speakers, 2, delay, gain, tail, 11, echo);

  const size_t near_start = static_cast<size_t>(kNearStartFrame) * 480;
  std::vector<float> talker(n, 0.0f);
  near = qktest::fill_to(near, n - near_start, kSceneRate);
  for (size_t i = 0; i < near.size(); ++i) talker[near_start + i] = near[i];
  talker = scaled_to(talker, 1000.0 * std::sqrt(static_cast<double>(n - near_start) / n));
  // The talker faces the array from its broadside: both microphones hear
  // it alike, so the near-end figures do not depend on which channel the
  // engine puts out.
  std::vector<float> near_mics[2];
  near_mics[0] = near_mics[1] = fft_convolve(talker, aectest::room_ir(20, 2400, 1.0f, 23));

  // Noise 20 dB below the near speech where it talks.
  const double near_rms =
      std::sqrt(qktest::energy(near_mics[0], near_start, n) / static_cast<double>(n - near_start));
  for (int m = 0; m < 2; ++m) {
    s.noise[m] = aectest::pink_noise(n, static_cast<float>(near_rms * 0.1), 31);
    s.near[m] = near_mics[m];
    s.mic[m].resize(n);
    for (size_t i = 0; i < n; ++i) s.mic[m][i] = echo[m][i] + s.near[m][i] + s.noise[m][i];
  }
  return s;
}

}  // namespace qk::vc2test
