// qorvak_litenr: the small CPU neural noise suppressor in a pipeline. Per
// 10 ms frame every microphone channel goes through a host STFT (FFT of two
// frames, square-root Hann, hop of one frame); the suppressor computes a
// gain mask from channel 0, the mask (raised to "model_mask") is applied to
// channel 0's spectrum, everything from 8 kHz up is optionally removed, and
// channel 0 comes back through its STFT, one frame late, into every output
// channel ("out"). The mask that was applied goes out as "mask".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ElapseTimer.h"
#include "FrameBuffer.h"
#include "LiteNrDnn.h"
#include "ModuleConfig.h"

struct StftState;

namespace qk::litenr {

inline constexpr const char* kLibrary = "qorvak_litenr";
inline constexpr int kLowFreqFirstBin = 161;  // 8050 Hz

class QKSCNS {
 public:
  explicit QKSCNS(const ModuleConfig& config);
  ~QKSCNS();
  QKSCNS(const QKSCNS&) = delete;
  QKSCNS& operator=(const QKSCNS&) = delete;

  // Reads "model_lists"[0]."model_mask" and "enable_low_frequency" from
  // the member named after the module; from the next frame on.
  void parse_json(const char* text);
  // One frame: load, timed frame routine, store "out" and "mask".
  void run_frame(FrameBuffer** fb, uint32_t frame_index);
  // Restarts the suppressor; the STFT histories stay.
  void reset();

  // The frame routine, on the loaded input.
  void run();
  // Spectrum bins times (mask + 1e-7)^exponent: mode 0 all frame_size + 1
  // bins, mode 1 the first frame_size and the last one set to zero.
  void apply_mask(float* spectrum, const float* mask, int mode, float exponent);

  // Inspection for the tests.
  bool format_ok() const { return format_ok_; }
  float mask_value() const { return mask_value_; }
  bool low_freq_mode() const { return low_freq_mode_; }
  const DnnNsState& ns_state() const { return ns_state_; }
  const float* spectrum(int channel) const { return spectra_.data() + size_t(channel) * 2 * size_t(bins_); }
  int frame_size() const { return frame_size_; }

 private:
  void check_format();

  ModuleConfig config_;
  std::vector<float> in_frame_;
  std::vector<float> spectra_;
  std::vector<float> aux_spectrum_;
  std::vector<float> out_frame_;
  std::vector<StftState*> stft_;
  std::vector<float> mask_frame_;
  int channels_ = 0, frame_size_ = 0, bins_ = 0, sample_rate_ = 16000;
  int in_len_ = 0;  // samples per channel of the loaded input
  float mask_value_ = 1.0f;
  bool low_freq_mode_ = false;
  bool format_ok_ = false;
  bool input_ok_ = false;
  DnnNsState ns_state_{};
  FILE* dump_input_ = nullptr;
  bool elapse_on_ = false, dump_on_ = false;
  qk::common::ElapseTimer timer_{"sns"};
};

}  // namespace qk::litenr
