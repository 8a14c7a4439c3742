// The multi-beam audio curtain (mode 29) and the fixed-distance voice pickup
// (mode 31): complex microphone spectra in, complex spectra out; the network
// does all the spatial work.
#pragma once
#include <memory>

#include "mode_table.h"
#include "strategy.h"

namespace neuro {

// Two microphones, five frames of history each; three beams out.
class MultiBeamAudioCurtain final : public Strategy {
 public:
  static constexpr int kFrames = 5, kSpectrum = 322;

  explicit MultiBeamAudioCurtain(Engine* engine);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  void exchange_params(Engine*, void*, void*) override {}

  int distance_type() const { return distance_type_; }

  // [microphone][frame][322], oldest frame first, all 161 bins.
  float history[2][kFrames][kSpectrum] = {};
  float config_code[3] = {0.0f, 1.0f, 0.0f};

 private:
  int distance_type_ = 0;
  int in_feat_, in_config_, out_beam_[3];
};

// Four microphone spectra in, one spectrum out; no state.
class FourMicFixedDistanceVoicePickup final : public Strategy {
 public:
  FourMicFixedDistanceVoicePickup();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int in_mix_, out_est_;
};

std::unique_ptr<Strategy> new_multi_beam_audio_curtain(Engine* engine, const ModeEntry& entry);        // 29
std::unique_ptr<Strategy> new_four_mic_fixed_distance_voice_pickup(Engine* engine, const ModeEntry& entry);  // 31

}  // namespace neuro
