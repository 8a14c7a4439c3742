/*
 * Extracts one or three talkers from a single microphone's spectrum, with the target count fixed
 * at construction. Per frame, fill_inputs updates the running mean of the smoothed log spectrum
 * and sends it with the raw spectrum, the stored embeddings and the selectors; read_outputs copies
 * the estimate out. The frame counter drives both the mean and the selector cycle, so fill_inputs
 * must run exactly once per frame.
 */
#include "multiple_target_speaker_extraction.h"

#include <cstring>

#include "neuro_log.h"
#include "qk_spk_features.h"
#include "se_conditioning.h"
#include "speaker_extraction_factories.h"

namespace neuro::se {

namespace {
constexpr const char* kUnit = "speaker_extraction\\multiple_target_speaker_extraction.cpp";
}

MultipleTargetSpeakerExtraction::MultipleTargetSpeakerExtraction(int targets) : targets_(targets == 3 ? 3 : 1) {
  auto in = [this](const char* name, size_t n) { return declare_input({.text = name, .size = n, .required = false}); };
  mix_ = in("mix_spec_i", 322);
  rms_ = in("rms_i", 160);
  emb_ = in("emb", size_t(kEmbedding * targets_));
  r_set_ = in("r_i_set", 2);
  h_set_ = in("h_i_set", 2);
  // One target returns 322 floats; three return 322 + 3 * 322 = 1288, and spec_out must have room
  // for that many.
  est_ = declare_output({.text = "est_spec_t", .size = size_t(322 + (targets_ == 3 ? 3 * 322 : 0)), .required = false});
}

void MultipleTargetSpeakerExtraction::copy_embedding(const float* embedding) {
  if (embedding) std::memcpy(embeddings_, embedding, sizeof(float) * kEmbedding * size_t(targets_));
}

void MultipleTargetSpeakerExtraction::fill_inputs(Engine*, const float* in, int, int) {
  if (targets_ == 1) {
    h_i_set_[0] = h_i_set_[1] = 1.0f;
    // Frame 0 meets a true toggle: h becomes {0, 1} and r {0, 1}. Frames 1 to 2999 send h {1, 1}
    // with r unchanged, and frame 3000 sends h {1, 0} with r {1, 0}. The entry zeroed in h is thus
    // the one r has at 0 from that frame on.
    if (frames_ % kTogglePeriod == 0) {
      if (hidden_toggle_) {
        h_i_set_[0] = 0.0f;
        hidden_toggle_ = false;
      } else {
        h_i_set_[1] = 0.0f;
        hidden_toggle_ = true;
      }
      write_log(kUnit, __LINE__, this, false, "reset hidden state. h_i_set [ %f %f ]", double(h_i_set_[0]),
                double(h_i_set_[1]));
    }
    r_i_set_[0] = hidden_toggle_ ? 1.0f : 0.0f;
    r_i_set_[1] = hidden_toggle_ ? 0.0f : 1.0f;
  }
  qk::dsp::spk_log_spectrum(in, 1e-6, qk::dsp::SpkPrecision::kDouble, smoothing_ + 2);
  qk::dsp::spk_smooth5(smoothing_, smoothed_);
  qk::dsp::spk_running_mean(mean_, smoothed_, frames_++, qk::dsp::SpkMeanForm::kKeepWeight);
  copy_in(*this, mix_, in, 322);
  copy_in(*this, rms_, mean_, 160);
  copy_in(*this, emb_, &embeddings_[0][0], size_t(kEmbedding * targets_));
  copy_in(*this, r_set_, r_i_set_, 2);
  copy_in(*this, h_set_, h_i_set_, 2);
}

void MultipleTargetSpeakerExtraction::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                   int* out_kind) {
  if (const float* est = out_data(*this, est_)) std::memcpy(spec_out, est, sizeof(float) * (targets_ == 3 ? 1288 : 322));
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_multiple_target_extraction(Engine*, const ModeEntry& entry) {
  return std::make_unique<MultipleTargetSpeakerExtraction>(entry.targets);
}

}  // namespace neuro::se
