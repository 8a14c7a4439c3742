/*
 * Moves complex spectra between the caller and two networks without any signal processing of its
 * own. The curtain shifts each microphone's newest frame into a five-frame history, sends all of
 * it, and returns three beams one after another. The pickup is stateless and copies four spectra
 * in and one out. For both, fill_inputs runs before the inference and read_outputs after it.
 */
#include "multi_beam_audio_curtain.h"

#include <cstring>

#include "engine.h"
#include "neuro_log.h"

namespace neuro {
namespace {

constexpr const char* kUnit = "smart_audio_curtain\\multi_beam_audio_curtain.cpp";

// A network without its outputs has nothing to give the caller: the engine
// refuses it at load, and its frames get the neutral output.
PortDecl required_output(const char* key, size_t n) { return {.text = key, .size = n}; }
// An optional input may end up without a port, so the fill functions ask has_port before they
// write.
PortDecl optional_input(const char* key, size_t n) { return {.text = key, .size = n, .required = false}; }

}  // namespace

MultiBeamAudioCurtain::MultiBeamAudioCurtain(Engine* engine) {
  // A missing engine counts as 50 mm, which is outside the range below and leaves the distance
  // type at 0.
  const int d = engine ? engine->get_mic_distance() : 50;
  if (d < 60 || d > 85) {
    write_log(kUnit, __LINE__, this, false, "mic distance is greater than 85 or less than 60, algorithm cannot support!");
  } else {
    // Steps of 5 mm: 60 to 64 give 0, 72 gives 2, and 85 gives 5, the largest the range test lets
    // through.
    distance_type_ = (d - 60) / 5;
    write_log(kUnit, __LINE__, this, false, "mic distance is [ %d mm ], distance type will be set to [ %d ]", d,
              distance_type_);
  }
  in_feat_ = declare_input(optional_input("in_feat_i", 2 * kFrames * kSpectrum));
  in_config_ = declare_input(optional_input("config_in", 3));
  out_beam_[0] = declare_output(required_output("beam1_est_spec", kSpectrum));
  out_beam_[1] = declare_output(required_output("beam2_est_spec", kSpectrum));
  out_beam_[2] = declare_output(required_output("beam3_est_spec", kSpectrum));
}

void MultiBeamAudioCurtain::fill_inputs(Engine* engine, const float* in, int, int) {
  for (int m = 0; m < 2; ++m) {
    // Frames 1 to 4 move to 0 to 3. The regions overlap, so this has to be memmove, and it must
    // come before the newest frame overwrites the last slot.
    std::memmove(history[m][0], history[m][1], sizeof(float) * kSpectrum * (kFrames - 1));
    // The microphones are expected back to back, 322 floats apart; the channel stride is not
    // consulted.
    std::memcpy(history[m][kFrames - 1], in + kSpectrum * m, sizeof(float) * kSpectrum);
  }
  for (const auto& port : engine->get_input_ports())
    if (!port.get_names().empty()) write_log(kUnit, __LINE__, this, false, "input node name %s", port.get_any_name().c_str());
  // The history is one contiguous array of 2 * 5 * 322 = 3220 floats in the port's declared size,
  // so a single copy is enough.
  if (has_port(in_feat_)) std::memcpy(port_data(in_feat_), history, sizeof history);
  if (has_port(in_config_)) std::memcpy(port_data(in_config_), config_code, sizeof config_code);
}

void MultiBeamAudioCurtain::read_outputs(Engine* engine, float* mask_out, float* spec_out, const float*,
                                         int* out_flag, int* out_kind) {
  for (const auto& port : engine->get_output_ports())
    if (!port.get_names().empty())
      write_log(kUnit, __LINE__, this, false, "output node name %s", port.get_any_name().c_str());
  // All three beams are checked before the first copy, so spec_out never receives only some of
  // them.
  for (int b = 0; b < 3; ++b)
    if (!has_port(out_beam_[b])) return fill_neutral_output(mask_out, out_flag, out_kind);
  // Beams start at floats 0, 322 and 644, so spec_out needs room for 966.
  for (int b = 0; b < 3; ++b) std::memcpy(spec_out + kSpectrum * b, port_data(out_beam_[b]), sizeof(float) * kSpectrum);
  *out_flag = -2;
  *out_kind = 2;
}

FourMicFixedDistanceVoicePickup::FourMicFixedDistanceVoicePickup() {
  in_mix_ = declare_input(optional_input("mix_spec_i", 4 * 322));
  out_est_ = declare_output(required_output("est_spec_i", 322));
}

void FourMicFixedDistanceVoicePickup::fill_inputs(Engine*, const float* in, int, int) {
  // Four packed spectra make 1288 floats, again without regard to the channel stride.
  if (has_port(in_mix_)) std::memcpy(port_data(in_mix_), in, sizeof(float) * 4 * 322);
}

void FourMicFixedDistanceVoicePickup::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                                   int* out_flag, int* out_kind) {
  if (!has_port(out_est_)) return fill_neutral_output(mask_out, out_flag, out_kind);
  std::memcpy(spec_out, port_data(out_est_), sizeof(float) * 322);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_multi_beam_audio_curtain(Engine* engine, const ModeEntry&) {
  return std::make_unique<MultiBeamAudioCurtain>(engine);
}

std::unique_ptr<Strategy> new_four_mic_fixed_distance_voice_pickup(Engine*, const ModeEntry&) {
  return std::make_unique<FourMicFixedDistanceVoicePickup>();
}

}  // namespace neuro
