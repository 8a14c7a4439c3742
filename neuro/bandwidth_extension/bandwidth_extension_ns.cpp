/*
 * Each frame passes through fill_inputs, which scales the spectrum history to unit level and hands
 * it to the network with the stored memories, then through read_outputs, which takes over the new
 * memories and builds the output spectrum. The two must alternate: the first sets the level and
 * bandwidth that the second uses, and the second stores the memories that the next frame feeds in.
 * If an output port is absent, the frame gets the neutral output and the memories stay as they
 * were.
 */
#include "bandwidth_extension_ns.h"

#include <cmath>
#include <cstring>

#include "engine.h"

namespace neuro {

BandWidthExtensionNS::BandWidthExtensionNS() {
  auto in = [this](const char* key, size_t n) { return declare_input({.text = key, .size = n, .required = false}); };
  auto out = [this](const char* key, size_t n, PortSize rule) {
    return declare_output({.text = key, .size = n, .size_rule = rule, .required = false});
  };
  in_feat_ = in("feat_in", std::size(feat_in));
  in_mag_ = in("mix_mag", std::size(mix_mag));
  in_tcn_ = in("h_tcn_in", std::size(h_tcn_in));
  in_gru_ = in("h_gru_in", std::size(h_gru_in));
  // Outputs read only in part need at least the part read.
  out_vad_ = out("vad_mask", 1, PortSize::AtLeast);
  out_dn_ = out("dn_mag", kLowMagnitudes, PortSize::AtLeast);
  out_phase_ = out("phase_out", 2 * kBins, PortSize::AtLeast);
  out_mag_ = out("mag_out", qk::dsp::kBweOutBins, PortSize::AtLeast);
  // Both groups of delay lines share this port, narrow ones first; read_outputs splits it at the
  // same size.
  out_tcn_ = out("h_tcn_out", narrow_lines.output_size() + wide_lines.output_size(), PortSize::Exact);
  out_gru_ = out("h_gru_out", std::size(h_gru_in), PortSize::Exact);
  out_check_ = out("nan_check", 1, PortSize::AtLeast);
}

void BandWidthExtensionNS::fill_inputs(Engine*, const float* in, int, int) {
  float* newest = history.advance();
  for (int i = 0; i < kBins; ++i) {
    // The offset skips bin 0: i = 0 reads in[2] and in[3], the two parts of bin 1.
    newest[i] = in[2 * i + 2];
    newest[kBins + i] = in[2 * i + 3];
  }
  double sum = 0.0;
  for (float v : history.v) sum += double(v) * double(v);
  // Root mean square over the 800 complex values of the history: if each is 3 + 4i, the level is
  // 5, the features are 0.6 and 0.8 and the magnitude is 1. The small term keeps the divisions
  // below finite when the history is silent.
  level = float(std::sqrt(sum / kBins / kFrames)) + 1e-7f;
  for (size_t k = 0; k < history.kSize; ++k) feat_in[k] = history.v[k] / level;
  for (int f = 0; f < kFrames; ++f)
    for (int p = 0; p < kBins; ++p) {
      const float re = feat_in[f * kFrame + p], im = feat_in[f * kFrame + kBins + p];
      mix_mag[f * kBins + p] = std::sqrt(re * re + im * im);
    }
  narrow_lines.build_select(h_tcn_in);
  wide_lines.build_select(h_tcn_in + narrow_lines.select_size());
  bandwidth = band.update(in);

  auto copy_in = [this](int port, const float* src, size_t n) {
    if (has_port(port)) std::memcpy(port_data(port), src, sizeof(float) * n);
  };
  copy_in(in_feat_, feat_in, std::size(feat_in));
  copy_in(in_mag_, mix_mag, std::size(mix_mag));
  copy_in(in_tcn_, h_tcn_in, std::size(h_tcn_in));
  copy_in(in_gru_, h_gru_in, std::size(h_gru_in));
}

void BandWidthExtensionNS::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                        int* out_kind) {
  for (int port : {out_vad_, out_dn_, out_phase_, out_mag_, out_tcn_, out_gru_, out_check_})
    if (!has_port(port)) return fill_neutral_output(mask_out, out_flag, out_kind);
  if (tcnn::first_value_normal(port_data(out_check_))) {
    const float* tcn = port_data(out_tcn_);
    narrow_lines.update_states(tcn);
    wide_lines.update_states(tcn + narrow_lines.output_size());
    std::memcpy(h_gru_in, port_data(out_gru_), sizeof h_gru_in);
  } else {
    // The recurrent outputs went wrong: the memories start over; the
    // history and the level stay.
    narrow_lines.clear();
    wide_lines.clear();
    std::memset(h_tcn_in, 0, sizeof h_tcn_in);
    std::memset(h_gru_in, 0, sizeof h_gru_in);
  }
  const float v = port_data(out_vad_)[0];
  // Cubing keeps 0 and 1 and pushes down what lies between: 0.5 becomes 0.125.
  const float gain = v * v * v;
  qk::dsp::bwe_mirrored_output(port_data(out_phase_), port_data(out_dn_), kLowMagnitudes, port_data(out_mag_),
                               bandwidth, level * gain, spec_out);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_bandwidth_extension_ns(Engine*, const ModeEntry&) {
  return std::make_unique<BandWidthExtensionNS>();
}

}  // namespace neuro
