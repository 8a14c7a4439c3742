#include "echo_scene.h"

#include <cmath>
#include <string>

#include "platform/paths.h"
#include "scenes.h"

namespace qktest {
namespace {

constexpr int kRate = 48000;

// Pink noise by sox (its repeatable random numbers) at `rms`.
std::vector<float> pink_noise(size_t samples, float rms) {
  const std::string dir = platform::root() + "/speech";
  platform::make_dirs(dir);
  const std::string out = dir + "/echo_noise_" + std::to_string(samples) + ".wav";
  const double seconds = double(samples) / kRate + 0.01;
  if (!run_program({"sox", "-R", "-n", "-r", std::to_string(kRate), "-b", "16", "-c", "1", out, "synth",
                    std::to_string(seconds), "pinknoise", "vol", "0.5"}))
    return {};
  std::vector<float> x = read_wav_mono(out);
  if (x.size() < samples) return {};
  x.resize(samples);
  double e = 0;
  for (float v : x) e += double(v) * v;
  const double now = std::sqrt(e / double(samples));
  if (now <= 0) return {};
  for (float& v : x) v = float(v * rms / now);
  return x;
}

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
  const auto noise = pink_noise(n * 2, 0.001f);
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
    for (size_t i = 0; i < n; ++i) s.mics[m][i] += noise[size_t(m) * n + i];
  }
  return s;
}

}  // namespace qktest
