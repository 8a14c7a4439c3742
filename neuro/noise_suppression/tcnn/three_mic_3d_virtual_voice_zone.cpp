/*
 * Turns four channel spectra into log-magnitude and phase features, runs them with the hinge angle
 * and the recurrent states, and applies the returned real mask to an earlier frame. Each
 * fill_inputs call advances both histories together, so a frame index means the same moment in
 * each. read_outputs takes its noisy frame from those histories and saves the states for the next
 * frame. Between frames, exchange_params can replace the angle and reset the state the network
 * holds itself.
 */
#include "three_mic_3d_virtual_voice_zone.h"

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "engine.h"
#include "neuro_log.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

namespace {

constexpr const char* kUnit = "noise_suppression\\tcnn\\three_mic_3d_virtual_voice_zone.cpp";

// The address a "hinge" value names, 0 for none. Only a whole,
// non-negative number can be the address of a float: anything else is
// ignored rather than read through.
uint64_t hinge_address(const nlohmann::json& v) {
  // Negative integers are neither unsigned nor floating, so they end at the next test and give 0.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  // Written as !(d >= 0.0) so that NaN is refused too. The upper bound is 2^64, the first value
  // that no longer fits the cast. 2048.0 gives 2048, while 2048.5 gives 0.
  if (!(d >= 0.0) || d >= 18446744073709551616.0 || std::floor(d) != d) return 0;
  return uint64_t(d);
}

void log_port_names(const std::vector<ovrt::Output<const ovrt::Node>>& ports, const void* object,
                    const char* format) {
  for (const auto& port : ports)
    if (!port.get_names().empty()) write_log(kUnit, __LINE__, object, false, format, port.get_any_name().c_str());
}

}  // namespace

// The offset makes a silent bin read as angle 0 even when its real part is negative zero, which
// would otherwise give pi.
float phase_angle(float re, float im) { return std::atan2(im, re + 1e-8f); }

// The result is never 0 for finite input: silence gives about 3.2e-4. build_in_feat relies on this
// to tell a silent bin from a history frame not yet filled.
float stable_magnitude(float re, float im) { return std::sqrt(re * re + im * im + 1e-7f); }

ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction(Engine* engine)
    : angle(float(engine->get_screen_angle())) {
  in_feat_ = input("in_feat", 4000);
  in_angle_ = input("angle", 1);
  in_rnn_ = input("in_rnn_hidden", 640);
  // Sizes double per layer, from 640 floats for layer 0 to 20480 for layer 5, 40320 in all.
  for (int k = 0; k < kTcnLayers; ++k) in_tcn_[k] = input(("in_tcn_" + std::to_string(k)).c_str(), tcn_state_size(k));
  for (int k = 0; k < kTcnLayers; ++k)
    out_tcn_[k] = output(("out_tcn_" + std::to_string(k)).c_str(), tcn_state_size(k));
  out_rnn_ = output("out_rnn_hidden", 640);
  // Last: "out" occurs in every other output name.
  out_mask_ = output("out", kBins);
  check_screen_angle();
}

// Only reports on the angle and does not change it. It runs at construction, on every frame and
// after each exchange, so the log shows the value in use.
bool ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::check_screen_angle() const {
  if (angle < 90.0f || angle > 130.0f) {
    write_log(kUnit, __LINE__, this, false, "screen angle [ %f ] exceeds the limit [90, 130]", double(angle));
    return false;
  }
  write_log(kUnit, __LINE__, this, false, "screen angle [ %f ]", double(angle));
  return true;
}

void ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::update_features(const float* in, int stride) {
  float* mag = mag_hist.advance();
  float* phase = phase_hist.advance();
  for (int m = 0; m < 4; ++m) {
    // Four channels are read whatever count the caller passes, so the block must hold 322 floats
    // at each of four strides.
    const float* ch = in + m * ptrdiff_t(stride);
    for (int i = 0; i < kBins; ++i) {
      const float re = ch[2 * i + 2], im = ch[2 * i + 3];
      phase[m * kBins + i] = phase_angle(re, im);
      mag[m * kBins + i] = stable_magnitude(re, im);
    }
  }
}

void ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::build_in_feat() {
  for (int f = 0; f < 5; ++f) {
    const float* mag = mag_hist.frame(size_t(f));
    const float* phase = phase_hist.frame(size_t(f));
    // The first of the five feature rows is the log magnitude of microphone 0 alone; the other
    // four are the phases of microphones 0 to 3. Microphone 2 in frame 3, for example, goes to
    // block (1 + 2) * 5 + 3 = 18, which starts at float 2880.
    float* row0 = in_feat + size_t(f) * kBins;
    // A history frame not yet filled stays 0 rather than ln(1e-4).
    for (int i = 0; i < kBins; ++i) row0[i] = mag[i] != 0.0f ? float(std::log(double(mag[i]) + 1e-4)) : 0.0f;
    for (int m = 0; m < 4; ++m)
      std::memcpy(in_feat + size_t((1 + m) * 5 + f) * kBins, phase + m * kBins, sizeof(float) * kBins);
  }
}

void ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::fill_inputs(Engine* engine, const float* in, int,
                                                               int channel_stride) {
  check_screen_angle();
  update_features(in, channel_stride);
  build_in_feat();
  log_port_names(engine->get_input_ports(), this, "input_name %s");
  copy_in(in_feat_, in_feat, std::size(in_feat));
  copy_in(in_angle_, &angle, 1);
  copy_in(in_rnn_, rnn_state, std::size(rnn_state));
  for (int k = 0; k < kTcnLayers; ++k) copy_in(in_tcn_[k], tcn_state(k), tcn_state_size(k));
}

void ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::read_outputs(Engine* engine, float* mask_out, float* spec_out,
                                                                const float*, int* out_flag, int* out_kind) {
  log_port_names(engine->get_output_ports(), this, "output name %s");
  const float* mask = out(out_mask_);
  // Without a mask the states are not read either, so the next frame starts from the previous
  // ones.
  if (!mask) return fill_neutral_output(mask_out, out_flag, out_kind);
  // A state the network does not return stays as it is.
  for (int k = 0; k < kTcnLayers; ++k)
    if (const float* t = out(out_tcn_[k])) std::memcpy(tcn_state(k), t, sizeof(float) * tcn_state_size(k));
  if (const float* r = out(out_rnn_)) std::memcpy(rnn_state, r, sizeof rnn_state);
  // Microphone 0 two frames back, the middle of the five-frame histories.
  const float* mag = mag_hist.frame(2);
  const float* phase = phase_hist.frame(2);
  for (int i = 0; i < kBins; ++i) {
    const int b = i + 1;
    // The mask is real, so it scales the magnitude and keeps the noisy phase. Bin 0 of spec_out is
    // not written here.
    const float a = mask[i] * mag[i];
    spec_out[2 * b] = a * std::cos(phase[i]);
    spec_out[2 * b + 1] = a * std::sin(phase[i]);
  }
  *out_flag = 0;
  *out_kind = 2;
}

void ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction::exchange_params(Engine* engine, void* params, void*) {
  if (!params) return;
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // drops. The text must end in a null character.
  const auto doc = nlohmann::json::parse(static_cast<const char*>(params), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto it = doc.find("hinge");
  if (it == doc.end()) return;
  const uint64_t address = hinge_address(*it);
  if (address == 0) return;
  float hinge;
  std::memcpy(&hinge, reinterpret_cast<const void*>(uintptr_t(address)), sizeof hinge);
  // The value is taken once, at this call: writing to the caller's float later has no effect until
  // the next exchange.
  angle = hinge;
  check_screen_angle();
  // The network starts over at the new geometry; the member's own state
  // arrays stay.
  if (!engine->compiled_model) return;
  // The new angle is already stored, so a failing reset neither undoes it nor reaches the caller.
  try {
    for (auto& s : engine->get_infer_request().query_state()) s.reset();
  } catch (const std::exception&) {
  }
}

std::unique_ptr<Strategy> make_three_mic_3d_virtual_voice_zone(Engine* engine, const ModeEntry&) {
  return std::make_unique<ThreeMic3DVirtualVoiceZoneTCNNNoiseReduction>(engine);
}

}  // namespace neuro::tcnn
