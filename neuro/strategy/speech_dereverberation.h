// Mode 9: dereverberation of one microphone. The network sees the spectra of
// the last three frames and returns a real gain and a complex offset per bin
// for the current frame. It serves the "CPU" device only.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

class SpeechDereverberation final : public Strategy {
 public:
  static constexpr int kBins = 161;
  static constexpr int kRows = 164;
  static constexpr int kRowFloats = 8;
  static constexpr int kOutPerBin = 4;

  SpeechDereverberation();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  // Row b (0..160): (re, im) of t - 2, t - 1, t and two zeros; rows 161..163 zero.
  float window_[kRows * kRowFloats] = {};
  int in_port_ = -1, out_port_ = -1;
};

std::unique_ptr<Strategy> new_speech_dereverberation(Engine* engine, const ModeEntry& entry);

}  // namespace neuro
