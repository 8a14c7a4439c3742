// Four-microphone speaker extraction: the network sees short histories of
// microphone 0's log magnitude and of the four phases, the conditioning maps
// of the talker's embedding and two matrices that change on periodic reset
// frames, and returns a 3-frame x 3-bin complex filter per output bin.
#pragma once
#include <string>

#include "se_conditioning.h"
#include "strategy.h"

namespace neuro::se {

class FourMicSpeakerExtraction : public SpeakerExtractionStrategy {
 public:
  static constexpr int kBins = 161, kMics = 4;

  FourMicSpeakerExtraction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  int load_params(std::string model_path) override;
  void set_embedding(const float* embedding) override;

 private:
  SeConditioning conditioning_;
  float spectra_[3][2 * kBins] = {};     // microphone 0 at t-2, t-1, t
  float log_magnitude_[162][4] = {};     // (L(t-2), L(t-1), L(t), 0) per bin
  float phases_[162][16] = {};           // four microphones at t-2, t-1, t, then zeros
  float phase_now_[kMics][kBins] = {};
  float log_now_[kBins] = {};
  float n7_[64] = {}, r7_[64] = {}, n8_[64] = {}, r8_[64] = {};
  const float* m7_ = n7_;
  const float* m8_ = n8_;
  int in_[8], output_;
};

}  // namespace neuro::se
