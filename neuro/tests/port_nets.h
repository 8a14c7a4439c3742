// Tiny networks with the ports of the spatial, curtain, headphone,
// voice-activity and monitor strategies, for the tests and the benchmark.
// Outputs are constants, inputs passed through, or sums with a frame
// counter kept in a variable state, so a test can predict every frame.
// `skip` leaves outputs out.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "ir_writer.h"

namespace portnets {

using irtest::IrWriter;
using irtest::P;

struct Net {
  IrWriter w;
  std::set<std::string> skip;

  P in(const std::string& name, size_t n) { return w.parameter(name, {1, n}); }
  P constant(const std::vector<float>& v) { return w.constant(v, {1, v.size()}); }
  P add(P a, P b) { return w.op("Add", {a, b}); }
  P scale(P a, float s, size_t n) { return w.op("Multiply", {a, constant(std::vector<float>(n, s))}); }
  P slice(P x, int64_t start, int64_t stop) {
    return w.op("Slice", {x, w.ints({start}), w.ints({stop}), w.ints({1}), w.ints({1})}, {}, "opset8");
  }
  // n copies of the number of infers so far, this one included.
  P counter(size_t n, const std::string& id = "frame_counter") {
    auto c = w.read_value(constant(std::vector<float>(n, 0.0f)), id);
    auto next = add(c, constant(std::vector<float>(n, 1.0f)));
    w.assign(next, id);
    return next;
  }
  void out(P p, const std::string& name) {
    if (skip.count(name)) return;
    w.name(p, {name});
    w.result(p);
  }
};

// Values that differ per element.
inline std::vector<float> pattern(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + scale * float(int((i * 37) % 23) - 11);
  return v;
}

// 1000 k + c for layer k, channel c.
inline std::vector<float> layer_offsets(int layers, int channels) {
  std::vector<float> v(size_t(layers * channels));
  for (int k = 0; k < layers; ++k)
    for (int c = 0; c < channels; ++c) v[size_t(k * channels + c)] = 1000.0f * float(k) + float(c);
  return v;
}

inline std::vector<float> spatial_masks(int components) { return pattern(size_t(2 * components * 160), 0.04f, 0.6f); }
inline std::vector<float> spatial_phases() { return pattern(1280, 0.09f, 0.2f); }

// Modes 19 (2 microphones) and 16 (4): constant masks and phases;
// h_tcn_out = frame counter + 1000 k + c, h_gru_out = h_gru_in + 1 and
// nan_check = the unmatched input "probe" (the test sets it).
inline IrWriter spatial_net(int mics, std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  const int components = mics == 2 ? 3 : 5;
  n.in("mag_feat", 1920);
  n.in("phase_feat", mics == 2 ? 1920 : 3840);
  n.in("h_tcn_in", 3840);
  auto gru = n.in("h_gru_in", 640);
  if (mics == 2) n.in("mic_code", 4);
  auto probe = n.in("probe", 1);
  n.out(n.constant(spatial_masks(components)), "net/mask_out");
  n.out(n.constant(spatial_phases()), "net/phase_out");
  n.out(n.add(n.counter(1920), n.constant(layer_offsets(6, 320))), "net/h_tcn_out");
  n.out(n.add(gru, n.constant(std::vector<float>(640, 1.0f))), "net/h_gru_out");
  n.out(n.scale(probe, 1.0f, 1), "net/nan_check");
  return n.w;
}

}  // namespace portnets

namespace portnets {

// Mode 29: beam 1 = microphone 0's newest frame, beam 2 = microphone 1's
// newest frame (both as "in_feat_i" carried them), beam 3 a constant.
inline IrWriter curtain_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto feat = n.in("net/in_feat_i:0", 3220);
  n.in("net/config_in:0", 3);
  n.out(n.scale(n.slice(feat, 4 * 322, 5 * 322), 1.0f, 322), "net/beam1_est_spec:0");
  n.out(n.scale(n.slice(feat, 9 * 322, 10 * 322), 1.0f, 322), "net/beam2_est_spec:0");
  n.out(n.constant(pattern(322, 0.1f, 0.5f)), "net/beam3_est_spec:0");
  return n.w;
}

// Mode 31: the picked-up spectrum is microphone 1 as "mix_spec_i" carried it.
inline IrWriter pickup_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto mix = n.in("mix_spec_i", 1288);
  n.out(n.scale(n.slice(mix, 322, 644), 1.0f, 322), "est_spec_i");
  return n.w;
}

}  // namespace portnets

namespace portnets {

// Mode 25: a constant mask; tcn_hidden_out = frame counter + 1000 k + c,
// lstm_hidden_out = lstm_hidden_in + 1.
inline IrWriter pcmic_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("frame_in_feat", 960);
  n.in("tcn_hidden_select", 640);
  auto lstm = n.in("lstm_hidden_in", 320);
  n.out(n.constant(pattern(160, 0.05f, 0.6f)), "est_mask");
  n.out(n.add(n.counter(320), n.constant(layer_offsets(4, 80))), "tcn_hidden_out");
  n.out(n.add(lstm, n.constant(std::vector<float>(320, 1.0f))), "lstm_hidden_out");
  return n.w;
}

// Modes 32/33 and 37: the spectrum out is channel 1 as "frame_mix_spec"
// carried it; the voice values are constants.
inline IrWriter two_stage_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto mix = n.in("frame_mix_spec", 644);
  n.out(n.scale(n.slice(mix, 322, 644), 1.0f, 322), "est_spec_spk");
  n.out(n.constant({0.25f}), "est_vad_spk");
  n.out(n.constant({0.75f}), "est_vad_intf");
  return n.w;
}

}  // namespace portnets

namespace portnets {

// Mode 48: est_spec = mix_spec / 2, two constant voice values.
inline IrWriter audio_vad_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto spec = n.in("mix_spec", 322);
  n.in("mix_mag", 1600);
  n.out(n.scale(spec, 0.5f, 322), "est_spec");
  n.out(n.constant({0.3f}), "est_vad1");
  n.out(n.constant({0.9f}), "est_vad2");
  return n.w;
}

// Mode 27: "Y" is the planar "X_in" passed through; "Y_first" (a constant,
// first in order) would be taken by a containment test.
inline IrWriter vvad_audio_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto x = n.in("X_in", 322);
  n.in("vad", 1);
  n.out(n.constant(pattern(322, 1.0f, 0.0f)), "Y_first");
  n.out(n.scale(x, 1.0f, 322), "Y");
  return n.w;
}

// Mode 26: "Y" is pixel 5 of the image; "Y_first" a constant.
inline IrWriter vvad_video_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto x = n.in("image_X", 12288);
  n.out(n.constant({0.125f}), "Y_first");
  n.out(n.scale(n.slice(x, 5, 6), 1.0f, 1), "Y");
  return n.w;
}

}  // namespace portnets

namespace portnets {

inline std::vector<float> monitor_mask() { return pattern(320, 0.06f, 0.3f); }

// Mode 47: a constant complex mask; nan_check = the unmatched input "probe".
inline IrWriter monitor_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("mag_feat", 1600);
  n.in("phase_feat", 1920);
  auto probe = n.in("probe", 1);
  n.out(n.constant(monitor_mask()), "mask_out");
  n.out(n.scale(probe, 1.0f, 1), "nan_check");
  return n.w;
}

}  // namespace portnets
