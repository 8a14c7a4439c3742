// Tiny networks with the ports of the virtual-voice-zone (24, 28), 48 kHz,
// CRNN and ICCRN (36, 50, 51) and bandwidth-extension (17) strategies, for
// the tests and the benchmark. Outputs are constants, probes the test sets
// (inputs no strategy key matches) or the inputs plus constants, so a test
// can compute every frame. `skip` leaves outputs out.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "tcnn_nets.h"

namespace zonetest {

using tcnntest::Net;
using tcnntest::pattern;
using irtest::IrWriter;
using irtest::P;

// Mode 24: the VAD is the probe "vad_probe"; layer k's convolution output
// is microphone 0's newest magnitudes plus 1000 k + c.
inline IrWriter voice_zone_4mic_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("frame_phase_feat", 3840);
  auto mag = n.in("frame_mag_feat", 3200);
  n.in("hidden_select", 1920);
  n.in("screen_angle", 1);
  n.in("th_r", 1);
  auto vad = n.in("vad_probe", 1);
  n.out(n.constant(pattern(640, 0.04f, 0.2f)), "mask_out");
  n.out(n.scale(vad, 1.0f, 1), "est_vad");
  auto newest = n.slice(mag, 2560, 2720);
  auto offs = tcnntest::layer_offsets(6, 160);
  std::vector<P> layers;
  for (int k = 0; k < 6; ++k)
    layers.push_back(
        n.add(newest, n.constant(std::vector<float>(offs.begin() + k * 160, offs.begin() + (k + 1) * 160))));
  n.out(n.concat(layers), "tcn_hidden_out");
  return n.w;
}

inline const float kZoneMaskScale = 0.03f, kZoneMaskOffset = 0.6f;

// Mode 28: each state comes back plus one; "out" is a fixed mask and comes
// first among the outputs; a variable state "zone_state" counts the infers
// since its last reset and shows in the output "counter".
inline IrWriter voice_zone_3mic_net(std::set<std::string> skip = {}, bool with_counter = true) {
  Net n{{}, std::move(skip)};
  n.in("in_feat", 4000);
  n.in("angle", 1);
  auto rnn = n.in("in_rnn_hidden", 640);
  std::vector<P> tcn;
  for (int k = 0; k < 6; ++k) tcn.push_back(n.in("in_tcn_" + std::to_string(k), size_t(640) << k));
  n.out(n.constant(pattern(160, kZoneMaskScale, kZoneMaskOffset)), "out");
  for (int k = 0; k < 6; ++k) {
    size_t size = size_t(640) << k;
    n.out(n.add(tcn[size_t(k)], n.constant(std::vector<float>(size, 1.0f))), "out_tcn_" + std::to_string(k));
  }
  n.out(n.add(rnn, n.constant(std::vector<float>(640, 1.0f))), "out_rnn_hidden");
  if (with_counter) {
    auto acc = n.w.read_value(n.constant({0.0f}), "zone_state");
    auto sum = n.add(acc, n.constant({1.0f}));
    n.w.assign(sum, "zone_state");
    n.out(n.scale(sum, 1.0f, 1), "counter");
  }
  return n.w;
}

// Mode 36: the spectrum comes back doubled.
inline IrWriter single_mic_48k_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("input_rms", 480);
  auto spec = n.in("input", 962);
  n.out(n.scale(spec, 2.0f, 962), "output");
  n.out(n.constant({1.0f}), "other");
  return n.w;
}

// Modes 50 and 51: the spectrum comes back halved.
inline IrWriter spectrum_pass_net(const std::string& in, const std::string& out, std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  auto spec = n.in(in, 322);
  n.out(n.scale(spec, 0.5f, 322), out);
  n.out(n.constant({1.0f}), "other");
  return n.w;
}

inline std::vector<float> bwe_phases() { return pattern(320, 0.09f, 0.02f); }
inline std::vector<float> bwe_dn_mag() { return pattern(70, 0.1f, 1.5f); }
inline std::vector<float> bwe_ext_mag() { return pattern(320, 0.07f, 1.0f); }

// Mode 17: the VAD, the check value and the delay lines' newest frame
// (1080 floats) are the probes "vad_probe", "check_probe" and "tcn_probe";
// the recurrent state comes back plus one.
inline IrWriter bwe_net(std::set<std::string> skip = {}) {
  Net n{{}, std::move(skip)};
  n.in("feat_in", 1600);
  n.in("mix_mag", 800);
  n.in("h_tcn_in", 2160);
  auto gru = n.in("h_gru_in", 360);
  auto vad = n.in("vad_probe", 1);
  auto check = n.in("check_probe", 1);
  auto tcn = n.in("tcn_probe", 1080);
  n.out(n.scale(vad, 1.0f, 1), "vad_mask");
  n.out(n.constant(bwe_dn_mag()), "dn_mag");
  n.out(n.constant(bwe_phases()), "phase_out");
  n.out(n.constant(bwe_ext_mag()), "mag_out");
  n.out(n.scale(tcn, 1.0f, 1080), "h_tcn_out");
  n.out(n.add(gru, n.constant(std::vector<float>(360, 1.0f))), "h_gru_out");
  n.out(n.scale(check, 1.0f, 1), "nan_check");
  return n.w;
}

}  // namespace zonetest
