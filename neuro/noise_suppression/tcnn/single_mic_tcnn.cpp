/*
 * Collects five frames of split real and imaginary parts for the network and rebuilds a spectrum
 * from its answers. The magnitude comes from the stored history, the direction from the estimated
 * angle pair, and the level from the bin gain times a voice-activity factor. Hidden states come
 * back in read_outputs and go out again in the next fill_inputs.
 */
#include "single_mic_tcnn.h"

#include <cmath>

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

SingleMicTCNNNoiseReduction::SingleMicTCNNNoiseReduction() {
  in_feat_ = input("frame_in_feat", 1600);
  in_select_ = input("tcn_hidden_select", 480);
  in_lstm_ = input("lstm_hidden_in", 240);
  out_mask_ = output("est_mask", 160);
  out_angle_ = output("est_angle", 320);
  out_vad_ = output("est_vad", 1);
  out_tcn_ = output("tcn_hidden_out", 240);
  out_lstm_ = output("lstm_hidden_out", 240);
}

void SingleMicTCNNNoiseReduction::fill_inputs(Engine* engine, const float* in, int, int) {
  float* f = feat.advance();
  for (int i = 0; i < kBins; ++i) {
    // Bin 0 is skipped: bin 1, at in[2] and in[3], lands in f[0] and f[160].
    f[i] = in[2 * (i + 1)];
    f[kBins + i] = in[2 * (i + 1) + 1];
  }
  // A network with a single input keeps its state inside itself.
  if (engine->get_input_ports().size() != 1) caches.build_select(tcn_select);
  copy_in(in_feat_, feat.v, feat.kSize);
  copy_in(in_select_, tcn_select, std::size(tcn_select));
  copy_in(in_lstm_, lstm_state, std::size(lstm_state));
}

void SingleMicTCNNNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                               int* out_flag, int* out_kind) {
  const float *gain = out(out_mask_), *angle = out(out_angle_), *vad = out(out_vad_);
  if (!gain || !angle || !vad) return fill_neutral_output(mask_out, out_flag, out_kind);
  const float *tcn = out(out_tcn_), *lstm = out(out_lstm_);
  // Both states are taken or neither, so they always belong to the same frame.
  if (tcn && lstm) {
    caches.update_states(tcn);
    std::memcpy(lstm_state, lstm, sizeof lstm_state);
  }
  const float v = vad[0];
  // The fifth power pulls low activity down and leaves certainty alone: 1 stays 1, 0.5 becomes
  // 0.46875, and 0.2 becomes about -0.13, which is then cut to 0.
  const double x = double(v) + std::pow(double(v - 1.0f), 5.0);
  const float g = float(x < 0.0 ? 0.0 : x);
  const float* old = feat.frame(2);
  for (int i = 0; i < kBins; ++i) {
    const int b = i + 1;
    const float re = old[i], im = old[kBins + i];
    const float a = std::sqrt(re * re + im * im);
    const float c = angle[i], s = angle[kBins + i];
    const float rho = std::sqrt(c * c + s * s);
    // An angle pair of (0, 0) has no direction: the bin is silent.
    if (rho == 0.0f) {
      spec_out[2 * b] = spec_out[2 * b + 1] = 0.0f;
      continue;
    }
    // Dividing by rho keeps only the direction, so a pair (3, 4) acts as (0.6, 0.8). The loop
    // starts at bin 1 and leaves bin 0 of spec_out untouched.
    spec_out[2 * b] = a * (c / rho) * gain[i] * g;
    spec_out[2 * b + 1] = a * (s / rho) * gain[i] * g;
  }
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_single_mic(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicTCNNNoiseReduction>();
}

}  // namespace neuro::tcnn
