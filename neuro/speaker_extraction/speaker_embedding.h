// Speaker embeddings of an enrolment utterance: modes 22, 41 and 43 take a
// whole utterance of spectra with the running-mean features of each frame,
// mode 34 takes features its caller prepared, mode 38 runs frame by frame
// and returns the network's current embedding means.
#pragma once
#include <cstdint>

#include "strategy.h"

namespace neuro::se {

class MultipleTargetSpeakerEmbedding : public Strategy {
 public:
  static constexpr int kMaxFrames = 1501, kEmbedding = 192;

  // The target count of modes 22, 41 and 43 stays in the mode table: it
  // changes nothing here.
  explicit MultipleTargetSpeakerEmbedding(int frames = kMaxFrames);
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;
  int frames() const { return frames_; }

 private:
  int frames_;
  float features_[kMaxFrames][160] = {};
  float smoothing_[164] = {};
  float smoothed_[160] = {};
  float mean_[160] = {};
  uint64_t averaged_ = 0;  // over all calls
  int spec_, rms_, emb_;
};

class SpeakerEmbeddingV5 : public Strategy {
 public:
  static constexpr size_t kFeatures = 1501 * 160, kEmbedding = 480;

  SpeakerEmbeddingV5();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  float embedding_[kEmbedding] = {};
  int feat_, emb_;
};

class SpeakerEmbeddingV6 : public Strategy {
 public:
  static constexpr size_t kMean = 320, kAnchor = 480;

  SpeakerEmbeddingV6();
  void fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) override;
  void read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in, int* out_flag,
                    int* out_kind) override;

 private:
  float mean_[kMean] = {};
  float anchor_mean_[kAnchor] = {};
  int spec_, mean_out_, anchor_out_;
};

}  // namespace neuro::se
