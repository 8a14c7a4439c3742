// Two-microphone speaker extraction: mode 5 conditions its network on slices
// of the conditioning maps of the handed-over embedding, mode 15 feeds the
// engine's embedding as it is and carries two recurrent states.
#pragma once
#include <string>

#include "se_conditioning.h"
#include "strategy.h"

namespace neuro::se {

class DualSpeakerExtraction : public SpeakerExtractionStrategy {
 public:
  static constexpr int kBins = 161;
  // Channels kept of each conditioning layer (its last ones).
  static constexpr int kKeep[4] = {8, 8, 16, 32};

  DualSpeakerExtraction();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  int load_params(std::string model_path) override;
  void set_embedding(const float* embedding) override;

 private:
  SeConditioning conditioning_;
  // The slices as the ports take them: channel after channel.
  float slice1_[8 * 80] = {}, slice2_[8 * 40] = {}, slice3_[16 * 20] = {}, slice4_[32 * 10] = {};
  float output_[2 * kBins] = {};  // bin 0 stays zero
  float magnitude_[kBins] = {}, phase_diff_[kBins] = {};
  int mix_spec_, mix_mag_, angle_, em_[4], est_spec_;
};

class DualSpeakerExtractionV2 : public SpeakerExtractionStrategy {
 public:
  static constexpr size_t kH = 12800, kCh = 38400;

  DualSpeakerExtractionV2();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  void interleave_channels(float*, const float*) override {}
  int load_params(std::string) override { return 0; }
  void set_embedding(const float*) override {}

 private:
  float h_[kH] = {}, ch_[kCh] = {};
  bool block_refused_ = false;
  int in_spec_, embeddings_, ch_in_, h_in_, est_spec_, h_out_, ch_out_;
};

}  // namespace neuro::se
