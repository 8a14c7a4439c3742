/*
 * Moves spectra, voice-activity values and image data between the caller's flat float buffers and
 * the ports of three kinds of network. Each constructor declares its ports and keeps the handles;
 * fill_inputs then lays one frame out as the network expects, and read_outputs copies the results
 * back. Optional ports are tested with has_port before use, so a network without one leaves that
 * part of the output unwritten. Only the five-frame history carries over between calls, so its
 * frames must arrive once each and in order.
 */
#include "vvad_noise_suppression.h"

#include <cstring>

#include "engine.h"
#include "neuro_log.h"

namespace neuro {
namespace {

constexpr const char* kUnit = "vvad\\vvad_noise_suppression.cpp";

// By default a port is optional, matches when the key is contained in a name, and must have
// exactly n elements.
PortDecl port(const char* key, size_t n, PortMatch match = PortMatch::Contains, bool required = false,
              PortSize rule = PortSize::Exact) {
  return {.text = key, .size = n, .match = match, .size_rule = rule, .required = required};
}

}  // namespace

AudioVADNoiseSuppression::AudioVADNoiseSuppression() {
  in_spec_ = declare_input(port("mix_spec", 322));
  in_hist_ = declare_input(port("mix_mag", 1600));
  out_spec_ = declare_output(port("est_spec", 322));
  // AtLeast admits voice-activity outputs longer than one element; read_outputs takes just the
  // first.
  out_vad1_ = declare_output(port("est_vad1", 1, PortMatch::Contains, false, PortSize::AtLeast));
  out_vad2_ = declare_output(port("est_vad2", 1, PortMatch::Contains, false, PortSize::AtLeast));
}

void AudioVADNoiseSuppression::fill_inputs(Engine*, const float* in, int, int) {
  // Drops the oldest frame by moving frames 1..4 down one row. Source and destination overlap,
  // hence memmove.
  std::memmove(history[0], history[1], sizeof(float) * 4 * 320);
  float* newest = history[4];
  // Bin 0 is left out. Bin 1 comes from in[2] and in[3] and lands in newest[0] and newest[160];
  // bin 160 ends at newest[159] and newest[319].
  for (int b = 1; b <= 160; ++b) {
    newest[b - 1] = in[2 * b];
    newest[160 + b - 1] = in[2 * b + 1];
  }
  if (has_port(in_spec_)) std::memcpy(port_data(in_spec_), in, sizeof(float) * 322);
  if (has_port(in_hist_)) std::memcpy(port_data(in_hist_), history, sizeof history);
}

void AudioVADNoiseSuppression::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                            int* out_kind) {
  if (has_port(out_spec_)) std::memcpy(spec_out, port_data(out_spec_), sizeof(float) * 322);
  // The two activity values follow the 322 spectrum floats, so spec_out needs room for 324.
  if (has_port(out_vad1_)) spec_out[322] = port_data(out_vad1_)[0];
  if (has_port(out_vad2_)) spec_out[323] = port_data(out_vad2_)[0];
  *out_flag = 0;
  *out_kind = 2;
}

VVADAudioNoiseSuppression::VVADAudioNoiseSuppression() {
  in_x_ = declare_input(port("X", 322));
  in_vad_ = declare_input(port("vad", 1));
  // Without "Y" there is no spectrum to give: the engine refuses the
  // network at load, and its frames get the neutral output.
  out_y_ = declare_output(port("Y", 322, PortMatch::Equals, true));
}

void VVADAudioNoiseSuppression::fill_inputs(Engine*, const float* in, int, int) {
  for (int b = 0; b <= 160; ++b) {
    planar[0][b] = in[2 * b];
    planar[1][b] = in[2 * b + 1];
  }
  // in[322], right after the spectrum, is read here even when the network has no "vad" port, so
  // the caller must pass at least 323 floats.
  write_log(kUnit, __LINE__, this, false, "input vad data = %f", double(in[322]));
  if (has_port(in_x_)) std::memcpy(port_data(in_x_), planar, sizeof planar);
  if (has_port(in_vad_)) port_data(in_vad_)[0] = in[322];
}

void VVADAudioNoiseSuppression::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                             int* out_kind) {
  if (!has_port(out_y_)) return fill_neutral_output(mask_out, out_flag, out_kind);
  const float* y = port_data(out_y_);
  for (int b = 0; b <= 160; ++b) {
    // Undoes the planar layout: bin 160 takes y[160] and y[321] into spec_out[320] and
    // spec_out[321].
    spec_out[2 * b] = y[b];
    spec_out[2 * b + 1] = y[161 + b];
  }
  *out_flag = 0;
  *out_kind = 2;
}

VVADVideoNoiseSuppression::VVADVideoNoiseSuppression() {
  in_x_ = declare_input(port("X", kImage));
  out_y_ = declare_output(port("Y", 1, PortMatch::Equals, false, PortSize::AtLeast));
}

void VVADVideoNoiseSuppression::fill_inputs(Engine*, const float* in, int, int) {
  if (has_port(in_x_)) std::memcpy(port_data(in_x_), in, sizeof(float) * kImage);
}

void VVADVideoNoiseSuppression::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                             int* out_kind) {
  if (has_port(out_y_)) spec_out[0] = port_data(out_y_)[0];
  write_log(kUnit, __LINE__, this, false, "mouse open %f", double(spec_out[0]));
  *out_flag = 0;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_audio_vad_noise_suppression(Engine*, const ModeEntry&) {
  return std::make_unique<AudioVADNoiseSuppression>();
}

std::unique_ptr<Strategy> new_vvad_audio_noise_suppression(Engine*, const ModeEntry&) {
  return std::make_unique<VVADAudioNoiseSuppression>();
}

std::unique_ptr<Strategy> new_vvad_video_noise_suppression(Engine*, const ModeEntry&) {
  return std::make_unique<VVADVideoNoiseSuppression>();
}

}  // namespace neuro
