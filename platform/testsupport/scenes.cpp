/*
 * Builds repeatable audio scenes out of synthesised speech and noise. External tools write WAV
 * files into a folder under the state root, read_wav_mono turns them into floats on the 16-bit
 * scale, and array_room passes such signals through one impulse response per talker and microphone
 * and sums them. The two- and four-microphone scenes are both thin layers over array_room. A tool
 * or parse failure travels up as an empty vector, so callers test for emptiness rather than catch
 * an error.
 */
#include "scenes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "levels.h"
#include "platform/paths.h"
#include "test_signals.h"

extern char** environ;

namespace qktest {

// The argument pointers borrow from argv, which outlives the spawn call. The first element names
// the program and is looked up on PATH. A program that cannot start, exits non-zero or is killed
// by a signal gives false.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool speech_tools_available() {
  return run_program({"espeak-ng", "--version"}) && run_program({"sox", "--version"});
}

std::vector<float> spoken(const std::string& voice, const std::string& text, int rate) {
  const std::string dir = platform::root() + "/speech";
  platform::make_dirs(dir);
  // The names hold the voice but not the text, so another sentence by the same voice overwrites
  // these files; the samples are already in memory by then.
  const std::string raw = dir + "/" + voice + "_raw.wav";
  const std::string out = dir + "/" + voice + "_" + std::to_string(rate) + ".wav";
  if (!run_program({"espeak-ng", "-v", voice, "-s", "150", "-w", raw, text})) return {};
  // -D: no dither, whose noise is random per run.
  if (!run_program({"sox", "-D", raw, "-r", std::to_string(rate), "-b", "16", "-c", "1", out})) return {};
  return read_wav_mono(out);
}

std::vector<float> read_wav_mono(const std::string& path, int* rate) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Copies the bytes out because a field may sit at an unaligned offset. Neither reader checks
  // bounds, so the caller must do so first.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  int channels = 0, bits = 0, fs = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      channels = u16(body + 2);
      fs = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // The format must have been seen by now: a data chunk that comes before it finds channels
      // still 0 and yields an empty result.
      if (channels != 1 || bits != 16) return {};
      // The declared size is capped by the bytes really present, so a truncated file gives the
      // samples it has.
      const size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
      std::vector<float> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(u16(body + 2 * i));
      if (rate) *rate = fs;
      return x;
    }
    // Chunks are padded to an even length: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at = body + size + (size & 1);
  }
  return {};
}

std::vector<float> at_rms(std::vector<float> x, double target) {
  const double now = rms(x);
  if (now <= 0.0) return x;
  const float gain = float(target / now);
  for (float& v : x) v *= gain;
  return x;
}

std::vector<float> fill_to(const std::vector<float>& x, size_t samples, int rate) {
  std::vector<float> y;
  y.reserve(samples);
  // Whole copies are appended past the target and the resize cuts the excess: 16000 samples at 16
  // kHz grow to 19200, then 38400, and are cut to 30000 if that was asked. An empty x skips the
  // loop and gives silence.
  while (y.size() < samples && !x.empty()) {
    y.insert(y.end(), x.begin(), x.end());
    y.insert(y.end(), static_cast<size_t>(rate / 5), 0.0f);
  }
  y.resize(samples, 0.0f);
  return y;
}

ArrayScene array_room(const std::vector<std::vector<float>>& talkers, const std::vector<std::vector<int>>& delay,
                      const std::vector<std::vector<float>>& gain, int tail, unsigned seed) {
  ArrayScene s;
  // The first talker sets both the microphone count and the scene length; delay and gain need a
  // row per talker with an entry per microphone.
  const size_t mics = delay.empty() ? 0 : delay[0].size();
  const size_t n = talkers.empty() ? 0 : talkers[0].size();
  s.mics.assign(mics, std::vector<float>(n, 0.0f));
  s.images.assign(talkers.size(), std::vector<std::vector<float>>(mics));
  for (size_t t = 0; t < talkers.size(); ++t) {
    for (size_t m = 0; m < mics; ++m) {
      // The seed differs per path, so tails differ too; with more than ten microphones the seeds
      // of neighbouring talkers would start to coincide.
      const std::vector<float> h = aectest::room_ir(delay[t][m], tail, gain[t][m], seed + 10 * unsigned(t) + unsigned(m));
      std::vector<float>& img = s.images[t][m];
      img = aectest::convolve(talkers[t], h);
      img.resize(n, 0.0f);
      for (size_t i = 0; i < n; ++i) s.mics[m][i] += img[i];
    }
  }
  return s;
}

TwoMicScene two_mic_room(const std::vector<float> talkers[2], const int delay[2][2], const float gain[2][2],
                         int tail, unsigned seed) {
  const ArrayScene a = array_room({talkers[0], talkers[1]}, {{delay[0][0], delay[0][1]}, {delay[1][0], delay[1][1]}},
                                  {{gain[0][0], gain[0][1]}, {gain[1][0], gain[1][1]}}, tail, seed);
  TwoMicScene s;
  for (int m = 0; m < 2; ++m) {
    s.mics[m] = a.mics[m];
    for (int t = 0; t < 2; ++t) s.images[t][m] = a.images[t][m];
  }
  return s;
}

std::vector<float> sox_noise(size_t samples, int rate, float rms) {
  const std::string dir = platform::root() + "/speech";
  platform::make_dirs(dir);
  const std::string out = dir + "/pink_" + std::to_string(rate) + "_" + std::to_string(samples) + ".wav";
  // The extra 10 ms guards against rounding in the duration: 16000 samples at 16 kHz ask for 1.01
  // s, and the surplus is trimmed before the level is measured.
  const double seconds = static_cast<double>(samples) / rate + 0.01;
  if (!run_program({"sox", "-R", "-n", "-r", std::to_string(rate), "-b", "16", "-c", "1", out, "synth",
                    std::to_string(seconds), "pinknoise", "vol", "0.5"})) {
    return {};
  }
  std::vector<float> x = read_wav_mono(out);
  if (x.size() < samples) return {};
  x.resize(samples);
  double e = 0.0;
  for (float v : x) e += static_cast<double>(v) * v;
  const double now = std::sqrt(e / static_cast<double>(samples));
  if (now <= 0.0) return {};
  for (float& v : x) v = static_cast<float>(v * rms / now);
  return x;
}

FourMicScene four_mic_scene(const std::vector<float>& talker, int rate, float noise_rms, unsigned seed) {
  constexpr int kSources = 8;
  FourMicScene s;
  const size_t n = talker.size();
  // Powers of independent sources add, so each gets the level divided by the square root of 8: for
  // 800 in total, about 283 each before the room.
  const std::vector<float> pink = sox_noise(n * kSources, rate, noise_rms / std::sqrt(float(kSources)));
  if (pink.empty()) return s;
  // Travel-time differences on a 6 cm square, in samples at 16 kHz, for
  // the talker and the eight noise directions.
  const int scale = rate / 16000 > 0 ? rate / 16000 : 1;
  const int target_delay[4] = {0, 2, 3, 1};
  // The first row equals the talker's delays, so one noise source shares the talker's direction.
  const int noise_delay[kSources][4] = {{0, 2, 3, 1}, {3, 1, 0, 2}, {1, 0, 2, 3}, {2, 3, 1, 0},
                                        {0, 1, 3, 2}, {2, 0, 1, 3}, {3, 2, 0, 1}, {1, 3, 2, 0}};
  std::vector<std::vector<float>> talkers{talker};
  std::vector<std::vector<int>> delay{{}};
  std::vector<std::vector<float>> gain{{}};
  for (int m = 0; m < 4; ++m) {
    // Every path starts 4 samples (at 16 kHz) late; at 48 kHz, scale is 3 and the third microphone
    // gets 12 + 9 = 21.
    delay[0].push_back(4 * scale + target_delay[m] * scale);
    gain[0].push_back(1.0f);
  }
  for (int k = 0; k < kSources; ++k) {
    talkers.emplace_back(pink.begin() + static_cast<long>(k * n), pink.begin() + static_cast<long>((k + 1) * n));
    delay.emplace_back();
    gain.emplace_back();
    for (int m = 0; m < 4; ++m) {
      delay.back().push_back(4 * scale + noise_delay[k][m] * scale);
      gain.back().push_back(1.0f);
    }
  }
  const ArrayScene a = array_room(talkers, delay, gain, 48 * scale, seed);
  for (int m = 0; m < 4; ++m) {
    s.target[m] = a.images[0][m];
    s.noise[m].assign(n, 0.0f);
    // Image 0 is the talker, so the noise sources start at 1.
    for (int k = 1; k <= kSources; ++k)
      for (size_t i = 0; i < n; ++i) s.noise[m][i] += a.images[k][m][i];
    s.mics[m].resize(n);
    for (size_t i = 0; i < n; ++i) s.mics[m][i] = s.target[m][i] + s.noise[m][i];
  }
  return s;
}

StereoFarEnd stereo_far_end(const std::vector<float>& mono, int delay, float gain) {
  StereoFarEnd f{mono, std::vector<float>(mono.size(), 0.0f)};
  // The first `delay` samples on the right stay silent, as does the whole channel when the delay
  // reaches the length of mono.
  for (size_t i = static_cast<size_t>(delay); i < mono.size(); ++i) f.right[i] = gain * mono[i - delay];
  return f;
}

}  // namespace qktest
