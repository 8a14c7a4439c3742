// Runs qorvak_audiohost on float WAV files for the module tests: planar
// channels in, planar channels out, with what the program printed on its
// standard error (its warnings carry the set-up ERROR lines of the
// pipeline). Needs libsndfile in the test program.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "test_root.h"

namespace qktest {

// Planar channels of equal length as a float WAV file (16-bit PCM with
// pcm16).
inline bool write_wav_channels(const std::string& path, const std::vector<std::vector<float>>& ch, int rate,
                               bool pcm16 = false) {
  if (ch.empty()) return false;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(ch.size());
  info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const size_t n = ch[0].size(), c = ch.size();
  std::vector<float> x(n * c);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < c; ++k) x[i * c + k] = ch[k][i];
  const bool ok = sf_writef_float(f, x.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
  sf_close(f);
  return ok;
}

// The channels of a WAV file; empty when it cannot be read.
inline std::vector<std::vector<float>> read_wav_channels(const std::string& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  if (rate) *rate = info.samplerate;
  const size_t c = static_cast<size_t>(info.channels);
  std::vector<std::vector<float>> ch(c, std::vector<float>(static_cast<size_t>(info.frames)));
  for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
    for (size_t k = 0; k < c; ++k) ch[k][i] = x[i * c + k];
  return ch;
}

// qorvak_audiohost from the build's bin folder with the given arguments,
// its standard output written to out_path and its standard error to
// err_path (either left to the test's own when empty). Returns the exit
// code (128 + signal when it was killed, -1 when it did not start).
inline int spawn_audiohost(const std::vector<std::string>& args, const std::string& out_path,
                           const std::string& err_path) {
  return run_program(bin_dir() + "/qorvak_audiohost", args, out_path, err_path);
}

// qorvak_audiohost with its standard output discarded; its standard error
// goes to `err_path` and is returned in *printed.
inline int run_audiohost(const std::vector<std::string>& args, const std::string& err_path,
                         std::string* printed) {
  const int code = spawn_audiohost(args, "/dev/null", err_path);
  if (printed) *printed = read_file(err_path);
  return code;
}

}  // namespace qktest
