/*
 * Builds the scene by synthesising two spoken sentences and a run of noise, scaling the speech and
 * mixing it through a two-source, two-microphone room. Noise is added to the microphone signals
 * only, so the talker images carry none of it. If one of the three sources comes back empty, the
 * scene is returned empty.
 */
#include "echo_scene.h"

#include <string>

#include "scenes.h"

namespace qktest {
namespace {

constexpr int kRate = 48000;

std::vector<float> scaled(std::vector<float> x, float gain) {
  for (float& v : x) v *= gain;
  return x;
}

}  // namespace

EchoScene echo_scene(double seconds, unsigned seed) {
  EchoScene s;
  const size_t n = size_t(seconds * kRate);
  const auto far = spoken("en-us", "Good morning everyone, the quarterly numbers are on the shared screen now.", kRate);
  const auto near = spoken("en-gb-x-rp", "Thank you, could you go back to the second slide please?", kRate);
  const auto noise = sox_noise(n * 2, kRate, 0.001f);
  if (far.empty() || near.empty() || noise.empty()) return s;
  // 16-bit scale to -1..1, the far end at about -20 dBFS.
  s.far = scaled(fill_to(far, n, kRate), 0.4f / 32768.0f);
  std::vector<float> talker(n / 3, 0.0f);
  const auto late = fill_to(near, n - talker.size(), kRate);
  talker.insert(talker.end(), late.begin(), late.end());
  talker = scaled(talker, 0.3f / 32768.0f);
  // Loudspeaker 5 ms from the microphones, the talker 0.5 ms.
  const std::vector<float> sources[2] = {s.far, talker};
  const int delay[2][2] = {{240, 243}, {24, 26}};
  const float gain[2][2] = {{0.5f, 0.45f}, {0.8f, 0.75f}};
  const TwoMicScene room = two_mic_room(sources, delay, gain, 2400, seed);
  for (int m = 0; m < 2; ++m) {
    s.mics[m] = room.mics[m];
    s.talker[m] = room.images[1][m];
    // One run of 2n noise samples is split, the first n for microphone 0 and the rest for
    // microphone 1, so the two do not share the same noise.
    for (size_t i = 0; i < n; ++i) s.mics[m][i] += noise[size_t(m) * n + i];
  }
  return s;
}

}  // namespace qktest
