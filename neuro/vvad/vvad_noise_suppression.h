// Voice-activity strategies: audio noise suppression with a voice-activity
// value estimated from the audio (48) or supplied by the caller (27), and a
// mouth-open estimate from a camera image (26). Each reads its input from
// the start of the caller's buffer.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

class AudioVADNoiseSuppression final : public Strategy {
 public:
  AudioVADNoiseSuppression();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // [frame][re of bins 1..160, im of bins 1..160], oldest first.
  float history[5][320] = {};

 private:
  int in_spec_, in_hist_, out_spec_, out_vad1_, out_vad2_;
};

class VVADAudioNoiseSuppression final : public Strategy {
 public:
  VVADAudioNoiseSuppression();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

  // Real parts of bins 0..160, then their imaginary parts.
  float planar[2][161] = {};

 private:
  int in_x_, in_vad_, out_y_;
};

class VVADVideoNoiseSuppression final : public Strategy {
 public:
  static constexpr int kImage = 12288;

  VVADVideoNoiseSuppression();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_x_, out_y_;
};

std::unique_ptr<Strategy> new_audio_vad_noise_suppression(Engine* engine, const ModeEntry& entry);  // 48
std::unique_ptr<Strategy> new_vvad_audio_noise_suppression(Engine* engine, const ModeEntry& entry);  // 27
std::unique_ptr<Strategy> new_vvad_video_noise_suppression(Engine* engine, const ModeEntry& entry);  // 26

}  // namespace neuro
