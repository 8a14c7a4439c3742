/*
 * Holds two ways of extracting a chosen speaker from a mixture. The first derives magnitude and
 * phase difference from two microphones and sends them with conditioning slices that are computed
 * once per embedding and reused on every frame. The second sends the caller's block and the raw
 * embedding, and carries two recurrent states from read_outputs to the next fill_inputs. The first
 * needs load_params and then set_embedding before its slices carry a speaker.
 */
#include "dual_speaker_extraction.h"

#include <cmath>
#include <cstring>

#include "engine.h"
#include "neuro_log.h"
#include "speaker_extraction_factories.h"

namespace neuro::se {

namespace {
constexpr const char* kUnit = "speaker_extraction\\dual_speaker_extraction.cpp";
}

DualSpeakerExtraction::DualSpeakerExtraction() {
  auto in = [this](const char* name, size_t n) {
    return declare_input({.text = name, .size = n, .match = PortMatch::Equals, .required = false});
  };
  mix_spec_ = in("mix_spec", 4 * kBins);
  mix_mag_ = in("mix_mag", kBins);
  angle_ = in("angle", kBins);
  em_[0] = in("em_e1", 640);
  em_[1] = in("em_e2", 320);
  em_[2] = in("em_e3", 320);
  em_[3] = in("em_e4", 320);
  est_spec_ = declare_output({.text = "est_spec", .size = 320, .required = false});
}

// Returns 1 when the conditioning file loads and 0 when it does not.
int DualSpeakerExtraction::load_params(std::string model_path) {
  return conditioning_.load(model_path, SeConditioning::File::kDualMic, kUnit, this) ? 1 : 0;
}

void DualSpeakerExtraction::set_embedding(const float* embedding) {
  // A null embedding changes nothing, so the slices of the previous speaker stay in use.
  if (!embedding) return;
  conditioning_.run(embedding);
  const auto& maps = conditioning_.maps();
  float* slices[4] = {slice1_, slice2_, slice3_, slice4_};
  for (int l = 0; l < 4; ++l) {
    // Only the last keep of a layer's d channels are used, hence the offset d - keep below.
    const int steps = qk::dsp::kSeSteps[l], d = qk::dsp::kSeOutChannels[l], keep = kKeep[l];
    const float* map = maps.layer(l);
    // Transposes from step-major to channel-major order. With 10 steps, d = 8 and keep = 2, for
    // example, channel 1 at step 3 is read from map[3 * 8 + 6 + 1] = map[31] and written to slot
    // 13.
    for (int c = 0; c < keep; ++c)
      for (int t = 0; t < steps; ++t) slices[l][c * steps + t] = map[t * d + (d - keep) + c];
  }
}

void DualSpeakerExtraction::fill_inputs(Engine*, const float* in, int, int) {
  // The second microphone must follow the first directly, since the channel stride is ignored.
  const float* x1 = in + 2 * kBins;
  for (int b = 0; b < kBins; ++b) {
    const float re0 = in[2 * b], im0 = in[2 * b + 1], re1 = x1[2 * b], im1 = x1[2 * b + 1];
    magnitude_[b] = std::sqrt(re0 * re0 + im0 * im0);
    // X0 * conj(X1)
    phase_diff_[b] = std::atan2(im0 * re1 - re0 * im1, re0 * re1 + im0 * im1);
  }
  copy_in(*this, mix_spec_, in, 4 * kBins);
  copy_in(*this, mix_mag_, magnitude_, kBins);
  copy_in(*this, angle_, phase_diff_, kBins);
  copy_in(*this, em_[0], slice1_, std::size(slice1_));
  copy_in(*this, em_[1], slice2_, std::size(slice2_));
  copy_in(*this, em_[2], slice3_, std::size(slice3_));
  copy_in(*this, em_[3], slice4_, std::size(slice4_));
}

void DualSpeakerExtraction::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                         int* out_kind) {
  // The estimate starts at bin 1, after the two floats of bin 0. If the output is absent, output_
  // still holds the earlier estimate and that is sent again.
  if (const float* est = out_data(*this, est_spec_)) std::memcpy(output_ + 2, est, sizeof(float) * 320);
  std::memcpy(spec_out, output_, sizeof output_);
  *out_flag = -1;
  *out_kind = 2;
}

DualSpeakerExtractionV2::DualSpeakerExtractionV2() {
  // The block's size is the caller's on every frame: any port size binds,
  // each frame checks its block against it.
  in_spec_ = declare_input({.text = "in_spec", .size = 1, .size_rule = PortSize::AtLeast, .required = false});
  embeddings_ = declare_input({.text = "embeddings", .size = kEmbeddingFloats, .required = false});
  ch_in_ = declare_input({.text = "ch", .size = kCh, .match = PortMatch::Equals, .required = false});
  h_in_ = declare_input({.text = "h", .size = kH, .match = PortMatch::Equals, .required = false});
  est_spec_ = declare_output({.text = "est_spec", .size = 322, .required = false});
  h_out_ = declare_output({.text = "h_o", .size = kH, .match = PortMatch::Equals, .required = false});
  ch_out_ = declare_output({.text = "ch_o", .size = kCh, .match = PortMatch::Equals, .required = false});
}

void DualSpeakerExtractionV2::fill_inputs(Engine* engine, const float* in, int channels, int channel_stride) {
  // Widening before the multiplication keeps a large channel count times stride from overflowing
  // int.
  const long long n = (long long)channels * channel_stride;
  // Cleared on every frame, so a refused block affects only the read_outputs call that follows it.
  block_refused_ = false;
  if (has_port(in_spec_)) {
    const size_t room = port_tensor(in_spec_).get_size();
    if (n < 0 || size_t(n) > room) {
      // Larger than the port: the frame gets the neutral output.
      block_refused_ = true;
      write_log(kUnit, __LINE__, this, false, "input block of [ %lld ] floats does not fit in_spec [ %zu ]", n,
                room);
    } else {
      float* dst = port_data(in_spec_);
      std::copy(in, in + n, dst);
      // Zeroing the rest removes what a longer earlier block left in the port: 322 floats in a
      // port of 644 leave 322 to clear.
      std::fill(dst + n, dst + room, 0.0f);
    }
  }
  // Fetched from the engine on every frame, so this class needs no set_embedding step of its own.
  copy_in(*this, embeddings_, engine->get_speaker_embedding(), kEmbeddingFloats);
  copy_in(*this, ch_in_, ch_, kCh);
  copy_in(*this, h_in_, h_, kH);
}

void DualSpeakerExtractionV2::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                           int* out_kind) {
  // The states are not taken over from a refused frame, so h_ and ch_ keep the values of the last
  // accepted one.
  if (block_refused_) return fill_neutral_output(mask_out, out_flag, out_kind);
  if (const float* est = out_data(*this, est_spec_)) std::memcpy(spec_out, est, sizeof(float) * 322);
  // Each state is copied only if its output exists; otherwise the old value is sent again.
  if (const float* h = out_data(*this, h_out_)) std::memcpy(h_, h, sizeof h_);
  if (const float* ch = out_data(*this, ch_out_)) std::memcpy(ch_, ch, sizeof ch_);
  *out_flag = -2;
  *out_kind = 2;
}

// The new object has no conditioning weights yet; load_params supplies them afterwards.
std::unique_ptr<Strategy> make_dual_speaker_extraction(Engine*, const ModeEntry&) {
  return std::make_unique<DualSpeakerExtraction>();
}
std::unique_ptr<Strategy> make_dual_speaker_extraction_v2(Engine*, const ModeEntry&) {
  return std::make_unique<DualSpeakerExtractionV2>();
}

}  // namespace neuro::se
