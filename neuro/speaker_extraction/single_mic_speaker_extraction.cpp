/*
 * Holds three single-microphone strategies that copy packed caller buffers into named ports and
 * network results back out. The first keeps its own running mean of the log spectrum across
 * frames. The other two form a loop closed by the caller: one returns a spectrum and a long
 * history, the other turns that history and an anchor into a new anchor, which goes back in behind
 * the next spectrum. Absent output ports leave their part of spec_out untouched.
 */
#include "single_mic_speaker_extraction.h"

#include <cstring>

#include "qk_spk_features.h"
#include "se_conditioning.h"
#include "speaker_extraction_factories.h"

namespace neuro::se {

namespace {
PortDecl optional(const char* name, size_t n) { return {.text = name, .size = n, .required = false}; }
}  // namespace

SingleMicSpeakerExtractionV4::SingleMicSpeakerExtractionV4() {
  emb_ = declare_input(optional("emb", kEmbedding));
  mix_ = declare_input(optional("mix_spec_i", 322));
  rms_ = declare_input(optional("rms_i", 160));
  est_ = declare_output(optional("est_spec_t", 322));
}

void SingleMicSpeakerExtractionV4::copy_embedding(const float* embedding) {
  if (embedding) std::memcpy(embedding_, embedding, sizeof embedding_);
}

// The frame counter is passed to the running mean before it is incremented, so the first frame
// enters with 0. A skipped or repeated call would shift the weight of later frames.
void SingleMicSpeakerExtractionV4::fill_inputs(Engine*, const float* in, int, int) {
  qk::dsp::spk_log_spectrum(in, 1e-6, qk::dsp::SpkPrecision::kDouble, log_spectrum_);
  qk::dsp::spk_running_mean(mean_, log_spectrum_, frames_++, qk::dsp::SpkMeanForm::kKeepWeight);
  copy_in(*this, emb_, embedding_, kEmbedding);
  copy_in(*this, mix_, in, 322);
  copy_in(*this, rms_, mean_, 160);
}

void SingleMicSpeakerExtractionV4::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                int* out_kind) {
  if (const float* est = out_data(*this, est_)) std::memcpy(spec_out, est, sizeof(float) * 322);
  *out_flag = -2;
  *out_kind = 2;
}

SingleMicSpeakerExtractionV5::SingleMicSpeakerExtractionV5() {
  anchor_mean_in_ = declare_input(optional("anchor_emb_mean", kAnchor));
  mix_ = declare_input(optional("mix_spec", 322));
  mean_in_ = declare_input(optional("embedding_mean", kMean));
  anchor_in_ = declare_input(optional("anchor_emb_in", kAnchor));
  est_ = declare_output(optional("est_spec_out", 322));
  history_out_ = declare_output(optional("anchor_adaptive_emb_100frame_h_out", kHistory));
  count_out_ = declare_output(optional("num_h_out", 1));
}

// Expects 480 + 320 = 800 floats in one block. A null pointer keeps the previous means.
void SingleMicSpeakerExtractionV5::copy_embedding(const float* embedding) {
  if (!embedding) return;
  std::memcpy(anchor_mean_, embedding, sizeof anchor_mean_);
  std::memcpy(mean_, embedding + kAnchor, sizeof mean_);
}

// The caller's buffer is 802 floats: the spectrum in 0..321 and the current anchor in 322..801.
// The two means come from copy_embedding and are zero until it has been called.
void SingleMicSpeakerExtractionV5::fill_inputs(Engine*, const float* in, int, int) {
  copy_in(*this, anchor_mean_in_, anchor_mean_, kAnchor);
  copy_in(*this, mix_, in, 322);
  copy_in(*this, mean_in_, mean_, kMean);
  copy_in(*this, anchor_in_, in + 322, kAnchor);
}

// Packs up to three results into spec_out: the spectrum at 0, the history at 322 and the count at
// 48322, so the buffer needs 48323 floats. The offsets are fixed even when a port is absent.
void SingleMicSpeakerExtractionV5::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                int* out_kind) {
  if (const float* est = out_data(*this, est_)) std::memcpy(spec_out, est, sizeof(float) * 322);
  if (const float* h = out_data(*this, history_out_)) std::memcpy(spec_out + 322, h, sizeof(float) * kHistory);
  if (const float* n = out_data(*this, count_out_)) spec_out[322 + kHistory] = n[0];
  *out_flag = -2;
  *out_kind = 2;
}

SingleMicSpeakerExtractionV5Sub::SingleMicSpeakerExtractionV5Sub() {
  history_in_ = declare_input(optional("anchor_adaptive_emb_100frame_h_stage1", 48000));
  anchor_in_ = declare_input(optional("anchor_emb_mean_stage1", 480));
  anchor_out_ = declare_output(optional("anchor_emb_in_out_stage1", 480));
}

// Takes the anchor first and the history after it, 480 + 48000 floats. That is not the order in
// which the partner strategy writes, so the caller has to repack rather than pass its output
// buffer on.
void SingleMicSpeakerExtractionV5Sub::fill_inputs(Engine*, const float* in, int, int) {
  copy_in(*this, history_in_, in + 480, 48000);
  copy_in(*this, anchor_in_, in, 480);
}

void SingleMicSpeakerExtractionV5Sub::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                   int* out_kind) {
  if (const float* a = out_data(*this, anchor_out_)) std::memcpy(spec_out, a, sizeof(float) * 480);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_single_mic_v4(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicSpeakerExtractionV4>();
}
std::unique_ptr<Strategy> make_single_mic_v5(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicSpeakerExtractionV5>();
}
std::unique_ptr<Strategy> make_single_mic_v5_sub(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicSpeakerExtractionV5Sub>();
}

}  // namespace neuro::se
