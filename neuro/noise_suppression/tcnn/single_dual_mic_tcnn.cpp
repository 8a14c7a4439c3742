/*
 * Feeds a network with a sliding five-frame history of two channels, a one-hot configuration and
 * two recurrent states, then hands its spectrum back unchanged. The constructor fixes the
 * configuration once. In each frame fill_inputs has to come before the inference and read_outputs
 * after it, because read_outputs stores the states that the next fill_inputs sends.
 */
#include "single_dual_mic_tcnn.h"

#include <algorithm>

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

SingleDualMicTCNNNoiseReduction::SingleDualMicTCNNNoiseReduction(Engine* engine)
    : feat(2 * kChannelFloats, 0.0f), tcn_select(caches.select_size(), 0.0f), rnn_state(320, 0.0f) {
  switch (engine->get_algorithm_mode()) {
    case 12: mic_mode = 1; break;
    case 13: mic_mode = 2; break;
    default: mic_mode = 0; break;
  }
  // Distances below 46 or above 127 mm have no slot in the vector; the rule
  // has logged them as unsupported already.
  distance_type = std::clamp(mic_distance_type(engine->get_mic_distance()), 0, kDistanceTypes - 1);
  // Slots 0 to 2 hold the microphone mode and slots 3 to 18 the distance. Mode 13 with distance
  // type 4, for example, sets config[2] and config[7] and leaves the other 17 at 0.
  config[mic_mode] = 1.0f;
  config[3 + distance_type] = 1.0f;

  in_feat_ = input("feat", 2 * kChannelFloats);
  in_config_ = input("config_i", kConfig);
  in_tcn_ = input("tcn_i", caches.select_size(), PortMatch::Equals);
  in_rnn_ = input("rnn_i", 320, PortMatch::Equals);
  out_spec_ = output("spec", kFrame);
  out_tcn_ = output("tcn_o", caches.output_size());
  out_rnn_ = output("rnn_o", 320);
}

void SingleDualMicTCNNNoiseReduction::fill_inputs(Engine* engine, const float* in, int, int channel_stride) {
  // In mic_mode 0 the second channel repeats the first, so channel_stride is not used and one
  // spectrum is enough.
  const float* ch[2] = {in, mic_mode == 0 ? in : in + channel_stride};
  for (int c = 0; c < 2; ++c) {
    float* h = feat.data() + size_t(c) * kChannelFloats;
    // The source and target overlap, hence memmove: 1288 floats move down one frame and the newest
    // goes into the last 322.
    std::memmove(h, h + kFrame, sizeof(float) * (kChannelFloats - kFrame));
    std::memcpy(h + kChannelFloats - kFrame, ch[c], sizeof(float) * kFrame);
  }
  // A network with two inputs keeps its state inside itself.
  if (engine->get_input_ports().size() != 2) caches.build_select(tcn_select.data());
  copy_in(in_feat_, feat.data(), feat.size());
  copy_in(in_config_, config, kConfig);
  copy_in(in_tcn_, tcn_select.data(), tcn_select.size());
  copy_in(in_rnn_, rnn_state.data(), rnn_state.size());
}

void SingleDualMicTCNNNoiseReduction::read_outputs(Engine* engine, float* mask_out, float* spec_out, const float*,
                                                   int* out_flag, int* out_kind) {
  const float* spec = out(out_spec_);
  // Returning before the states are read leaves them as the last good frame set them.
  if (!spec) return fill_neutral_output(mask_out, out_flag, out_kind);
  std::memcpy(spec_out, spec, sizeof(float) * kFrame);
  if (engine->get_output_ports().size() != 1) {
    if (const float* r = out(out_rnn_)) std::memcpy(rnn_state.data(), r, sizeof(float) * rnn_state.size());
    if (const float* t = out(out_tcn_)) caches.update_states(t);
  }
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_single_dual_mic(Engine* engine, const ModeEntry&) {
  return std::make_unique<SingleDualMicTCNNNoiseReduction>(engine);
}

}  // namespace neuro::tcnn
