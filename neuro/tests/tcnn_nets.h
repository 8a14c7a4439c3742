// Tiny networks with the ports of the TCNN members, for the tests and the
// benchmark: their outputs are constants or slices, sums and products of
// the inputs, so a test can compute every frame the engine gives back.
// Port names may carry text around the keys; `skip` leaves outputs out.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "ir_writer.h"
#include "port_nets.h"

namespace tcnntest {

using irtest::IrWriter;
using irtest::P;

struct Net {
  IrWriter w;
  std::set<std::string> skip;

  P in(const std::string& name, size_t n) { return w.parameter(name, {1, n}); }
  P constant(const std::vector<float>& v) { return w.constant(v, {1, v.size()}); }
  P slice(P x, int64_t start, int64_t stop) {
    return w.op("Slice", {x, w.ints({start}), w.ints({stop}), w.ints({1}), w.ints({1})}, {}, "opset8");
  }
  P add(P a, P b) { return w.op("Add", {a, b}); }
  P scale(P a, float s, size_t n) { return w.op("Multiply", {a, constant(std::vector<float>(n, s))}); }
  P concat(const std::vector<P>& parts) { return w.op("Concat", parts, {{"axis", "1"}}); }
  void out(P p, const std::string& name) {
    if (skip.count(name)) return;
    w.name(p, {name});
    w.result(p);
  }
};

// The value patterns are the port networks' own, so both sets of networks
// build their constants alike.
// Layer k's convolution output of a frame: the newest 160 magnitudes plus
// 1000 k + c (layer_offsets).
using portnets::layer_offsets;
using portnets::pattern;

// Mode 18. The unmatched input "probe" (the test sets it) is the hidden check.
inline IrWriter four_mic_3d_net(std::set<std::string> skip = {}, const std::string& prefix = "net/",
                                const std::string& suffix = ":0") {
  Net n{{}, std::move(skip)};
  auto mag = n.in(prefix + "frame_sph_feat" + suffix, 800);
  n.in(prefix + "frame_phase_feat" + suffix, 3840);
  n.in(prefix + "tcn_hidden" + suffix, 1920);
  auto gru = n.in(prefix + "gru_hidden" + suffix, 320);
  auto probe = n.in("probe", 1);
  n.out(n.constant(pattern(640, 0.05f, 0.1f)), prefix + "target_mask_out" + suffix);
  n.out(n.constant({0.75f}), prefix + "target_est_vad" + suffix);
  auto newest = n.slice(mag, 640, 800);
  auto offs = layer_offsets(6, 160);
  std::vector<P> layers;
  for (int k = 0; k < 6; ++k)
    layers.push_back(n.add(newest, n.constant(std::vector<float>(offs.begin() + k * 160, offs.begin() + (k + 1) * 160))));
  n.out(n.concat(layers), prefix + "tcn_hidden_out" + suffix);
  n.out(n.add(gru, n.constant(std::vector<float>(320, 1.0f))), prefix + "gru_hidden_out" + suffix);
  n.out(n.scale(probe, 1.0f, 1), prefix + "hidden_check" + suffix);
  return n.w;
}

// Modes 20 and 21. The unmatched input "vad_probe" is the VAD.
inline IrWriter four_mic_3d_60deg_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("frame_phase_feat", 3840);
  n.in("frame_mag_feat", 800);
  n.in("hidden_select", 1920);
  auto gru = n.in("gru_hidden_in", 320);
  n.in("screen_angle", 1);
  auto vad = n.in("vad_probe", 1);
  n.out(n.constant(pattern(640, 0.04f, 0.2f)), "mask_out");
  n.out(n.scale(vad, 1.0f, 1), "est_vad");
  n.out(n.add(gru, n.constant(std::vector<float>(320, 1.0f))), "gru_hidden_out");
  n.out(n.constant(std::vector<float>(960, 0.5f)), "tcn_hidden_out");
  return n.w;
}

// Mode 23; the angle pairs of bins 1 and 7 are (0, 0). With `single_input`
// only "frame_in_feat" exists. The convolution output is the first 240
// floats of the newest frame.
inline std::vector<float> single_mic_angles() {
  std::vector<float> a = pattern(320, 0.1f, 0.05f);
  for (int i : {0, 6}) a[size_t(i)] = a[size_t(160 + i)] = 0.0f;
  return a;
}
inline IrWriter single_mic_net(bool single_input = false, std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto feat = n.in("frame_in_feat", 1600);
  P lstm{};
  if (!single_input) {
    n.in("tcn_hidden_select", 480);
    lstm = n.in("lstm_hidden_in", 240);
  }
  n.out(n.constant(pattern(160, 0.03f, 0.5f)), "est_mask");
  n.out(n.constant(single_mic_angles()), "est_angle");
  n.out(n.constant({0.6f}), "est_vad");
  n.out(n.slice(feat, 1280, 1520), "tcn_hidden_out");
  n.out(single_input ? n.constant(std::vector<float>(240, 2.0f)) : n.add(lstm, n.constant(std::vector<float>(240, 1.0f))),
        "lstm_hidden_out");
  return n.w;
}

// Modes 12 to 14: "spec" is channel 1's newest frame. `inputs` 2 keeps only
// "feat" and "config_i"; `tcn_name` renames the select input.
inline IrWriter single_dual_mic_net(int inputs = 4, std::set<std::string> skip = {},
                                    const std::string& tcn_name = "tcn_i", size_t tcn_size = 1920) {
  Net n{{}, std::move(skip)};
  auto feat = n.in("feat", 3220);
  n.in("config_i", 19);
  P rnn{};
  if (inputs == 4) {
    n.in(tcn_name, tcn_size);
    rnn = n.in("rnn_i", 320);
  }
  n.out(n.slice(feat, 2898, 3220), "spec");
  n.out(n.constant(pattern(960, 0.01f, 0.0f)), "tcn_o");
  n.out(inputs == 4 ? n.add(rnn, n.constant(std::vector<float>(320, 1.0f))) : n.constant(std::vector<float>(320, 3.0f)),
        "rnn_o");
  return n.w;
}

// Mode 30: the spectrum is channel 1's newest frame, the VAD a quarter of
// config[1].
inline IrWriter dual_mic_20deg_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto feat = n.in("in_feat_i", 3220);
  auto config = n.in("config_in", 3);
  n.out(n.slice(feat, 2898, 3220), "est_spec");
  n.out(n.scale(n.slice(config, 1, 2), 0.25f, 1), "est_vad");
  return n.w;
}

// One port of `size` floats named `name` (input or output), and an
// unrelated port of the other direction.
inline IrWriter one_port_net(const std::string& name, size_t size, bool input) {
  Net n;
  auto x = n.in(input ? name : "unrelated_in", size);
  n.out(n.scale(x, 1.0f, size), input ? "unrelated_out" : name);
  return n.w;
}

}  // namespace tcnntest
