// Equalises the level of microphone 1 to microphone 0. The ratio of the
// two channels' stationary-noise levels below 8 kHz is estimated over
// stretches where both hear mainly background noise, and channel 1 is
// multiplied by it (at most 10); channel 0 passes unchanged. Until enough
// noise has been seen, channel 1 is attenuated by 20 dB.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

struct StftState;

namespace qk::echoguard {

inline constexpr int kCalibBins = 161;          // bins 0..160 (0..8 kHz at 48 kHz)
inline constexpr int kCalibFirstLevelBin = 5;   // the level skips the lowest bins
inline constexpr int kCalibFlagHistory = 1000;  // frames of noise flags kept
inline constexpr int kCalibMinNoiseFlags = 500; // of them, needed before accumulating
inline constexpr int64_t kCalibMaxCount = 2000; // frames accumulated; then frozen
inline constexpr int64_t kCalibWarmCount = 500; // attenuate channel 1 until past this
inline constexpr float kCalibMaxGain = 10.0f;
inline constexpr float kCalibWarmGain = 0.1f;

// Minimum-tracking noise analyser of one channel.
struct CalibNoiseAnalyser {
  std::array<float, kCalibBins> S{};
  std::array<float, kCalibBins> N{};
  bool started = false;
  float R = 0.0f;  // smoothed mean magnitude / mean residual magnitude
  float L = 0.0f;  // smoothed mean magnitude
  std::array<uint8_t, kCalibFlagHistory> flags{};  // ring, newest at flag_pos - 1
  int flag_pos = 0;
  int flag_count = 0;  // flags set among the last kCalibFlagHistory frames

  // Noise level of this frame, 0 when the frame does not qualify.
  float analyse(const float* spectrum);
};

struct CalibGainState {
  int64_t frames = 0;
  int64_t calc_count = 0;
  float total0 = 0.0f;
  float total1 = 0.0f;
  float gain = 1.0f;
  CalibNoiseAnalyser channel[2];
};

class MicCalibration {
 public:
  // dumps: append the input and output audio to the calibration files
  // (only while the module's dump switch is on).
  explicit MicCalibration(int samplerate, bool dumps = false);
  ~MicCalibration();
  MicCalibration(const MicCalibration&) = delete;
  MicCalibration& operator=(const MicCalibration&) = delete;

  // in, out: two planar channels of frame() samples; in == out allowed.
  void process(const float* in, float* out);

  int frame() const { return m_frame; }
  const CalibGainState& state() const { return m_gain; }

 private:
  float estimate_gain();
  void dump(FILE* fp, const float* planar);

  int m_frame;
  int m_bins;
  StftState* m_stft[2] = {nullptr, nullptr};
  std::vector<float> m_spectrum;  // 2 x bins complex (interleaved re, im)
  std::vector<float> m_interleaved;
  CalibGainState m_gain;
  FILE* m_in_dump = nullptr;
  FILE* m_out_dump = nullptr;
};

}  // namespace qk::echoguard
