#include "scenes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "platform/paths.h"
#include "test_signals.h"

extern char** environ;

namespace qktest {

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
      if (channels != 1 || bits != 16) return {};
      const size_t n = std::min<size_t>(size, bytes.size() - body) / 2;
      std::vector<float> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = static_cast<int16_t>(u16(body + 2 * i));
      if (rate) *rate = fs;
      return x;
    }
    at = body + size + (size & 1);
  }
  return {};
}

std::vector<float> fill_to(const std::vector<float>& x, size_t samples, int rate) {
  std::vector<float> y;
  y.reserve(samples);
  while (y.size() < samples && !x.empty()) {
    y.insert(y.end(), x.begin(), x.end());
    y.insert(y.end(), static_cast<size_t>(rate / 5), 0.0f);
  }
  y.resize(samples, 0.0f);
  return y;
}

TwoMicScene two_mic_room(const std::vector<float> talkers[2], const int delay[2][2], const float gain[2][2],
                         int tail, unsigned seed) {
  TwoMicScene s;
  for (int m = 0; m < 2; ++m) s.mics[m].assign(talkers[0].size(), 0.0f);
  for (int t = 0; t < 2; ++t) {
    for (int m = 0; m < 2; ++m) {
      const std::vector<float> h = aectest::room_ir(delay[t][m], tail, gain[t][m], seed + 10 * t + m);
      s.images[t][m] = aectest::convolve(talkers[t], h);
      s.images[t][m].resize(s.mics[m].size(), 0.0f);
      for (size_t i = 0; i < s.mics[m].size(); ++i) s.mics[m][i] += s.images[t][m][i];
    }
  }
  return s;
}

StereoFarEnd stereo_far_end(const std::vector<float>& mono, int delay, float gain) {
  StereoFarEnd f{mono, std::vector<float>(mono.size(), 0.0f)};
  for (size_t i = static_cast<size_t>(delay); i < mono.size(); ++i) f.right[i] = gain * mono[i - delay];
  return f;
}

}  // namespace qktest
