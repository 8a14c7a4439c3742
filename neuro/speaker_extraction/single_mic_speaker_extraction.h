// Single-microphone speaker extraction: mode 35 conditions on a 480-float
// embedding and the running mean of the log spectrum; modes 39 and 40 work
// as a pair that adapts the anchor embedding (the caller moves the 100-frame
// history of mode 39 into mode 40 and its result back into mode 39).
#pragma once
#include <cstdint>
#include <string>

#include "strategy.h"

namespace neuro::se {

class SingleMicSpeakerExtractionV4 : public SpeakerExtractionStrategy {
 public:
  static constexpr int kEmbedding = 480;

  SingleMicSpeakerExtractionV4();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  void interleave_channels(float*, const float*) override {}
  int load_params(std::string) override { return 0; }
  void set_embedding(const float*) override {}
  void copy_embedding(const float* embedding) override;

 private:
  float embedding_[kEmbedding] = {};
  float log_spectrum_[160] = {};
  float mean_[160] = {};
  uint64_t frames_ = 0;
  int emb_, mix_, rms_, est_;
};

class SingleMicSpeakerExtractionV5 : public Strategy {
 public:
  static constexpr int kAnchor = 480, kMean = 320, kHistory = 48000;

  SingleMicSpeakerExtractionV5();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  // 800 floats: the anchor embedding mean, then the embedding mean.
  void copy_embedding(const float* embedding) override;

 private:
  float anchor_mean_[kAnchor] = {};
  float mean_[kMean] = {};
  int anchor_mean_in_, mix_, mean_in_, anchor_in_, est_, history_out_, count_out_;
};

class SingleMicSpeakerExtractionV5Sub : public Strategy {
 public:
  SingleMicSpeakerExtractionV5Sub();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  int history_in_, anchor_in_, anchor_out_;
};

}  // namespace neuro::se
