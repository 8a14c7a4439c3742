/*
 * Three strategies feed a two-channel spectrum to a network and return the isolated voice. The
 * first one carries state: it stacks magnitudes over three frames, sends the recurrent memories
 * along, and applies the returned mask to an older frame of channel 0. Its fill_inputs and
 * read_outputs must therefore alternate, one pair per frame. The other two keep no audio between
 * frames; they copy the spectrum in and the finished result out, skipping ports that are absent.
 */
#include "headphone_reuse.h"

#include <cmath>
#include <cstring>

#include "engine.h"

namespace neuro {
namespace {

// Shorthand for a port that need not exist, which is why its users test has_port before each copy.
PortDecl optional(const char* key, size_t n, PortSize rule = PortSize::Exact) {
  return {.text = key, .size = n, .size_rule = rule, .required = false};
}

// Whether a port of the list contains `key` in its name.
template <class Ports>
bool listed(const Ports& ports, const char* key) {
  // Ports without a name are passed over before a name is asked for. The match is by substring, so
  // "est_vad_spk:0" also counts as "est_vad_spk".
  for (const auto& p : ports)
    if (!p.get_names().empty() && p.get_any_name().find(key) != std::string::npos) return true;
  return false;
}

}  // namespace

HeadphoneReusePCmicNoiseIsolation::HeadphoneReusePCmicNoiseIsolation() {
  in_feat_ = declare_input(optional("frame_in_feat", magnitude.kSize));
  in_select_ = declare_input(optional("tcn_hidden_select", std::size(tcn_hidden_select)));
  in_lstm_ = declare_input(optional("lstm_hidden_in", kLstm));
  // Without its mask or its state the network has nothing to give: the
  // engine refuses it at load, and its frames get the neutral output.
  out_mask_ = declare_output({.text = "est_mask", .size = kBins});
  out_tcn_ = declare_output({.text = "tcn_hidden_out", .size = kLayers * kChannels});
  out_lstm_ = declare_output({.text = "lstm_hidden_out", .size = kLstm});
}

// Both histories advance together, so a frame index means the same moment in each. Channel 1
// contributes magnitudes only; the complex values are kept for channel 0 alone, because the mask
// is applied to that channel.
void HeadphoneReusePCmicNoiseIsolation::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  float* mag = magnitude.advance();
  float* spec = spectrum.advance();
  const float* x1 = in + ptrdiff_t(channel_stride);
  for (int j = 0; j < kBins; ++j) {
    // Bin 0 is left out: j = 0 stands for bin 1, read from in[2] and in[3].
    const int b = j + 1;
    const float r0 = in[2 * b], i0 = in[2 * b + 1], r1 = x1[2 * b], i1 = x1[2 * b + 1];
    mag[j] = std::sqrt(r0 * r0 + i0 * i0);
    mag[kBins + j] = std::sqrt(r1 * r1 + i1 * i1);
    spec[j] = r0;
    spec[kBins + j] = i0;
  }
  // Gathered before the network runs, so it reflects the layer outputs up to the previous frame;
  // read_outputs adds the current ones.
  layer_histories.build_select(tcn_hidden_select);
  if (has_port(in_feat_)) std::memcpy(port_data(in_feat_), magnitude.v, sizeof magnitude.v);
  if (has_port(in_select_)) std::memcpy(port_data(in_select_), tcn_hidden_select, sizeof tcn_hidden_select);
  if (has_port(in_lstm_)) std::memcpy(port_data(in_lstm_), lstm_hidden_in, sizeof lstm_hidden_in);
}

void HeadphoneReusePCmicNoiseIsolation::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                                     int* out_flag, int* out_kind) {
  // Leaving here keeps both memories unchanged for the next frame.
  if (!has_port(out_mask_) || !has_port(out_tcn_) || !has_port(out_lstm_))
    return fill_neutral_output(mask_out, out_flag, out_kind);
  layer_histories.update_states(port_data(out_tcn_));
  std::memcpy(lstm_hidden_in, port_data(out_lstm_), sizeof lstm_hidden_in);
  const float* mask = port_data(out_mask_);
  // The oldest of three frames: after frame 10 is filled in, the mask is applied to frame 8, which
  // is the -2 reported in out_flag.
  const float* old = spectrum.frame(0);
  for (int j = 0; j < kBins; ++j) {
    const int b = j + 1;
    // The first pair written is bin 1, so spec_out[0] and spec_out[1] keep what the caller had
    // there.
    spec_out[2 * b] = old[j] * mask[j];
    spec_out[2 * b + 1] = old[kBins + j] * mask[j];
  }
  *out_flag = -2;
  *out_kind = 2;
}

HeadphoneReuse2StageNoiseIsolation::HeadphoneReuse2StageNoiseIsolation(Engine* engine) {
  in_mix_ = declare_input(optional("frame_mix_spec", 644));
  out_spec_ = declare_output(optional("est_spec_spk", 322));
  out_vad_spk_ = declare_output(optional("est_vad_spk", 1, PortSize::AtLeast));
  out_vad_intf_ = declare_output(optional("est_vad_intf", 1, PortSize::AtLeast));
  // The ports are declared even without an engine, but the read flags then stay false and nothing
  // is ever copied.
  if (!engine) return;
  // The names are looked up once, here, so the engine's port lists must be filled before this
  // object is built.
  read_in_ = listed(engine->model_inputs, "frame_mix_spec");
  read_spec_ = listed(engine->model_outputs, "est_spec_spk");
  read_vad_spk_ = listed(engine->model_outputs, "est_vad_spk");
  read_vad_intf_ = listed(engine->model_outputs, "est_vad_intf");
}

void HeadphoneReuse2StageNoiseIsolation::fill_inputs(Engine*, const float* in, int, int) {
  // 644 floats are two channels of 161 complex bins. They are copied in one run and the stride is
  // ignored, so channel 1 must start at in[322].
  if (read_in_ && has_port(in_mix_)) std::memcpy(port_data(in_mix_), in, sizeof(float) * 644);
}

void HeadphoneReuse2StageNoiseIsolation::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                      int* out_kind) {
  if (read_spec_ && has_port(out_spec_)) std::memcpy(spec_out, port_data(out_spec_), sizeof(float) * 322);
  // The two voice activity values follow the 322 spectrum floats, so spec_out needs room for 324.
  // An entry whose port is absent is not written.
  if (read_vad_spk_ && has_port(out_vad_spk_)) spec_out[322] = port_data(out_vad_spk_)[0];
  if (read_vad_intf_ && has_port(out_vad_intf_)) spec_out[323] = port_data(out_vad_intf_)[0];
  *out_flag = -3;
  *out_kind = 2;
}

HeadphoneReuseNoiseAlignVoiceIsolation::HeadphoneReuseNoiseAlignVoiceIsolation() {
  in_mix_ = declare_input(optional("frame_mix_spec", 644));
  out_spec_ = declare_output(optional("est_spec", 322));
}

void HeadphoneReuseNoiseAlignVoiceIsolation::fill_inputs(Engine*, const float* in, int, int) {
  // As in the 2-stage strategy, both channels must lie back to back, 322 floats each.
  if (has_port(in_mix_)) std::memcpy(port_data(in_mix_), in, sizeof(float) * 644);
}

void HeadphoneReuseNoiseAlignVoiceIsolation::read_outputs(Engine*, float*, float* spec_out, const float*,
                                                          int* out_flag, int* out_kind) {
  // Without the port spec_out is left as it was, yet the flags below still announce a result.
  if (has_port(out_spec_)) std::memcpy(spec_out, port_data(out_spec_), sizeof(float) * 322);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_headphone_reuse_pcmic(Engine*, const ModeEntry&) {
  return std::make_unique<HeadphoneReusePCmicNoiseIsolation>();
}

std::unique_ptr<Strategy> new_headphone_reuse_2stage(Engine* engine, const ModeEntry&) {
  // The only factory here that needs the engine, for the port lists read in the constructor.
  return std::make_unique<HeadphoneReuse2StageNoiseIsolation>(engine);
}

std::unique_ptr<Strategy> new_headphone_reuse_noise_align(Engine*, const ModeEntry&) {
  return std::make_unique<HeadphoneReuseNoiseAlignVoiceIsolation>();
}

}  // namespace neuro
