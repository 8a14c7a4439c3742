/*
 * Computes speaker embeddings in three ways: from a whole utterance of spectra, from ready-made
 * features, or from one spectrum at a time. The whole-utterance class derives its features in
 * fill_inputs, while the other two pass their input straight to the port. Those two also keep the
 * last embedding in members, so their read_outputs fills spec_out even when an output port is
 * absent.
 */
#include "speaker_embedding.h"

#include <cstring>

#include "qk_spk_features.h"
#include "se_conditioning.h"
#include "speaker_extraction_factories.h"

namespace neuro::se {

namespace {
PortDecl optional(const char* name, size_t n) { return {.text = name, .size = n, .required = false}; }
}  // namespace

// A count outside 1..1501 becomes 1501, which keeps the loop in fill_inputs within features_. The
// ports are sized from the corrected value, so 2000 frames still declare 1501 * 322 floats.
MultipleTargetSpeakerEmbedding::MultipleTargetSpeakerEmbedding(int frames)
    : frames_(frames > 0 && frames <= kMaxFrames ? frames : kMaxFrames) {
  spec_ = declare_input(optional("anchor_spec", size_t(frames_) * 322));
  rms_ = declare_input(optional("anchor_rms", size_t(frames_) * 160));
  emb_ = declare_output(optional("embedding_mean", kEmbedding));
}

void MultipleTargetSpeakerEmbedding::fill_inputs(Engine*, const float* in, int, int) {
  for (int i = 0; i < frames_; ++i) {
    // Writing from index 2 leaves two zeros at either end of smoothing_, so the five-point
    // smoothing has neighbours for the first and last bins.
    qk::dsp::spk_log_spectrum(in + size_t(i) * 322, 1e-4, qk::dsp::SpkPrecision::kDouble, smoothing_ + 2);
    qk::dsp::spk_smooth5(smoothing_, smoothed_);
    // Row i of the features holds the mean up to and including frame i, not the spectrum of that
    // frame. averaged_ and mean_ carry over between calls, so a second utterance on the same
    // object continues the first one's mean.
    qk::dsp::spk_running_mean(mean_, smoothed_, averaged_++, qk::dsp::SpkMeanForm::kKeepWeight);
    std::memcpy(features_[i], mean_, sizeof mean_);
  }
  copy_in(*this, spec_, in, size_t(frames_) * 322);
  copy_in(*this, rms_, &features_[0][0], size_t(frames_) * 160);
}

void MultipleTargetSpeakerEmbedding::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                  int* out_kind) {
  if (const float* e = out_data(*this, emb_)) std::memcpy(spec_out, e, sizeof(float) * kEmbedding);
  *out_flag = -2;
  *out_kind = 2;
}

SpeakerEmbeddingV5::SpeakerEmbeddingV5() {
  feat_ = declare_input(optional("in_feat", kFeatures));
  emb_ = declare_output(optional("embedding_mean", kEmbedding));
}

void SpeakerEmbeddingV5::fill_inputs(Engine*, const float* in, int, int) { copy_in(*this, feat_, in, kFeatures); }

void SpeakerEmbeddingV5::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag, int* out_kind) {
  // The result goes through embedding_, so without the port the caller receives the stored values,
  // which are zeros at the start.
  if (const float* e = out_data(*this, emb_)) std::memcpy(embedding_, e, sizeof embedding_);
  std::memcpy(spec_out, embedding_, sizeof embedding_);
  *out_flag = -2;
  *out_kind = 2;
}

SpeakerEmbeddingV6::SpeakerEmbeddingV6() {
  spec_ = declare_input(optional("mix_spec", 322));
  mean_out_ = declare_output(optional("embedding_mean_out", kMean));
  anchor_out_ = declare_output(optional("anchor_emb_mean_out", kAnchor));
}

void SpeakerEmbeddingV6::fill_inputs(Engine*, const float* in, int, int) { copy_in(*this, spec_, in, 322); }

void SpeakerEmbeddingV6::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag, int* out_kind) {
  if (const float* m = out_data(*this, mean_out_)) std::memcpy(mean_, m, sizeof mean_);
  if (const float* a = out_data(*this, anchor_out_)) std::memcpy(anchor_mean_, a, sizeof anchor_mean_);
  // The layout mode 39 takes as its embedding: anchor mean, then mean.
  std::memcpy(spec_out, anchor_mean_, sizeof anchor_mean_);
  // The mean lands at 480..799, after the anchor mean, although it is read first above.
  std::memcpy(spec_out + kAnchor, mean_, sizeof mean_);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_multiple_target_embedding(Engine*, const ModeEntry& entry) {
  return std::make_unique<MultipleTargetSpeakerEmbedding>(
      entry.frames > 0 ? entry.frames : MultipleTargetSpeakerEmbedding::kMaxFrames);
}
std::unique_ptr<Strategy> make_speaker_embedding_v5(Engine*, const ModeEntry&) {
  return std::make_unique<SpeakerEmbeddingV5>();
}
std::unique_ptr<Strategy> make_speaker_embedding_v6(Engine*, const ModeEntry&) {
  return std::make_unique<SpeakerEmbeddingV6>();
}

}  // namespace neuro::se
