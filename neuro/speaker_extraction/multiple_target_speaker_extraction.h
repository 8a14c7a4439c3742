// Speaker extraction of one (mode 42) or three (mode 44) enrolled talkers
// from one microphone, conditioned on 192-float embeddings per target and
// the running mean of the smoothed log spectrum. Mode 42 also drives the
// network's hidden-state selectors on a 3000-frame cycle.
#pragma once
#include <cstdint>

#include "strategy.h"

namespace neuro::se {

class MultipleTargetSpeakerExtraction : public Strategy {
 public:
  static constexpr int kEmbedding = 192;
  static constexpr uint64_t kTogglePeriod = 3000;

  explicit MultipleTargetSpeakerExtraction(int targets);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  void exchange_params(Engine*, void*, void*) override {}
  // 192 floats per target.
  void copy_embedding(const float* embedding) override;

 private:
  int targets_;
  float embeddings_[3][kEmbedding] = {};
  float smoothing_[164] = {};  // log spectrum with two zeros on each side
  float smoothed_[160] = {};
  float mean_[160] = {};
  uint64_t frames_ = 0;
  float r_i_set_[2] = {1.0f, 0.0f};
  float h_i_set_[2] = {1.0f, 0.0f};
  bool hidden_toggle_ = true;
  int mix_, rms_, emb_, r_set_, h_set_, est_;
};

}  // namespace neuro::se
