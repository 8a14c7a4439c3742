/*
 * Keeps the last five spectra of two microphones, feeds them to the network with the configuration
 * vector, and returns the network's spectrum and voice activity. fill_inputs shifts the history
 * once per call, so it must run exactly once per frame.
 */
#include "dual_mic_20deg_tcnn.h"

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

DualMic20DegTCNNNoiseReduction::DualMic20DegTCNNNoiseReduction() {
  in_feat_ = input("in_feat_i", 2 * kChannelFloats);
  in_config_ = input("config_in", 3);
  out_spec_ = output("est_spec", kFrame);
  out_vad_ = output("est_vad", 1);
}

void DualMic20DegTCNNNoiseReduction::fill_inputs(Engine*, const float* in, int, int) {
  // The two channels lie back to back whatever the stride says.
  for (size_t c = 0; c < 2; ++c) {
    float* h = in_feat + c * kChannelFloats;
    // Moves four frames (1288 floats) down by one, leaving the last 322 for the new frame.
    std::memmove(h, h + kFrame, sizeof(float) * (kChannelFloats - kFrame));
    std::memcpy(h + kChannelFloats - kFrame, in + c * kFrame, sizeof(float) * kFrame);
  }
  copy_in(in_feat_, in_feat, std::size(in_feat));
  copy_in(in_config_, config, 3);
}

void DualMic20DegTCNNNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                                  int* out_flag, int* out_kind) {
  const float *spec = out(out_spec_), *vad = out(out_vad_);
  if (!spec || !vad) return fill_neutral_output(mask_out, out_flag, out_kind);
  std::memcpy(spec_out, spec, sizeof(float) * kFrame);
  // The voice activity follows the spectrum at index 322, so spec_out needs room for 323 floats.
  spec_out[kFrame] = vad[0];
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_dual_mic_20deg(Engine*, const ModeEntry&) {
  return std::make_unique<DualMic20DegTCNNNoiseReduction>();
}

}  // namespace neuro::tcnn
