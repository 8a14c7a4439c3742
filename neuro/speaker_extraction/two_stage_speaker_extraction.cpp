/*
 * Runs the second stage of speaker extraction: the network receives the microphone spectra again
 * together with the first stage's output, which the caller appends to the same buffer. Geometry is
 * passed as class numbers held in floats, and the classes taken from the engine are looked up
 * once, in the constructor, so a later change in the engine needs a new object. read_outputs
 * copies the estimates to fixed places in spec_out and leaves the place of an absent port
 * untouched.
 */
#include "two_stage_speaker_extraction.h"

#include <cstring>

#include "engine.h"
#include "neuro_log.h"
#include "se_conditioning.h"
#include "speaker_extraction_factories.h"
#include "strategy/noise_reduction_tcnn_strategy.h"

namespace neuro::se {

namespace {

constexpr const char* kUnit = "speaker_extraction\\two_stage_speaker_extraction.cpp";

PortDecl optional(const char* name, size_t n) { return {.text = name, .size = n, .required = false}; }

// 50..120 mm in 5 mm steps (truncating); anything else is class 0.
float two_mic_distance_type(int d, const void* obj) {
  if (d < 50 || d > 120) {
    write_log(kUnit, __LINE__, obj, false, "mic distance [ %d mm ] is not supported, distance type will be set to [ 0 ]",
              d);
    return 0.0f;
  }
  // Integer division rounds down: 63 mm gives 13 / 5 = 2, and 120 mm gives the top class, 14.
  // Class 0 covers 50 to 54 mm as well as unsupported distances.
  const int t = (d - 50) / 5;
  write_log(kUnit, __LINE__, obj, false, "mic distance is [ %d mm ], distance type will be set to [ %d ]", d, t);
  return float(t);
}

// Maps the four supported angles to classes 0 to 3. The match is exact, so 89 is not rounded to 90
// but falls back to class 0, the class of 60 degrees.
float angle_class(int a, const void* obj) {
  switch (a) {
    case 60: return 0.0f;
    case 90: return 1.0f;
    case 120: return 2.0f;
    case 180: return 3.0f;
    default:
      write_log(kUnit, __LINE__, obj, false, "angle [ %d ] is not supported, force to 60 deg", a);
      return 0.0f;
  }
}

}  // namespace

SingleTarget2StageSpeakerExtraction::SingleTarget2StageSpeakerExtraction(Engine* engine) {
  distance_type_ = two_mic_distance_type(engine->get_mic_distance(), this);
  angle_type_ = angle_class(engine->get_angle(), this);
  mix_ = declare_input(optional("mix_spec_i", 644));
  tse_ = declare_input(optional("tse_out_i", 322));
  dist_ = declare_input(optional("mic_distance_type", 1));
  deg_ = declare_input(optional("deg", 1));
  est_ = declare_output(optional("est_spec_t", 322));
}

// The buffer holds 966 floats: two microphones of 322 each, then the first stage's spectrum from
// 644. The channel stride is ignored, so the channels must be packed without gaps.
void SingleTarget2StageSpeakerExtraction::fill_inputs(Engine*, const float* in, int, int) {
  copy_in(*this, mix_, in, 644);
  copy_in(*this, tse_, in + 644, 322);
  copy_in(*this, dist_, &distance_type_, 1);
  copy_in(*this, deg_, &angle_type_, 1);
}

void SingleTarget2StageSpeakerExtraction::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                       int* out_kind) {
  if (const float* est = out_data(*this, est_)) std::memcpy(spec_out, est, sizeof(float) * 322);
  *out_flag = -2;
  *out_kind = 2;
}

// Nothing is read from the engine here, unlike in the two single-target classes.
ThreeTarget2StageSpeakerExtraction::ThreeTarget2StageSpeakerExtraction(Engine*) {
  mix_ = declare_input(optional("mix_spec_i", 644));
  tse_ = declare_input(optional("tse_out_i", 1288));
  dist_ = declare_input(optional("mic_distance_type", 1));
  deg_ = declare_input(optional("deg", 1));
  const char* outs[4] = {"est_spec_t_1", "est_spec_t_2", "est_spec_t_3", "est_spec_t_4"};
  for (int i = 0; i < 4; ++i) est_[i] = declare_output(optional(outs[i], 322));
}

// The first stage's part is four spectra long here, 4 * 322 = 1288, which makes the buffer 644 +
// 1288 = 1932 floats.
void ThreeTarget2StageSpeakerExtraction::fill_inputs(Engine*, const float* in, int, int) {
  copy_in(*this, mix_, in, 644);
  copy_in(*this, tse_, in + 644, 1288);
  copy_in(*this, dist_, &distance_type_, 1);
  copy_in(*this, deg_, &angle_type_, 1);
}

void ThreeTarget2StageSpeakerExtraction::read_outputs(Engine*, float*, float* spec_out, const float*, int* out_flag,
                                                      int* out_kind) {
  // Estimate i starts at 322 * i, that is at 0, 322, 644 and 966. An absent port leaves a gap and
  // does not move the later ones.
  for (int i = 0; i < 4; ++i)
    if (const float* est = out_data(*this, est_[i])) std::memcpy(spec_out + 322 * i, est, sizeof(float) * 322);
  *out_flag = -2;
  *out_kind = 2;
}

SingleTarget3D4Mic2StageSpeakerExtraction::SingleTarget3D4Mic2StageSpeakerExtraction(Engine* engine) {
  // The class comes from the tcnn mapping, not from two_mic_distance_type, so the 5 mm steps above
  // do not apply to this network.
  distance_type_ = float(tcnn::mic_distance_type_clamped(engine->get_mic_distance()));
  mix_ = declare_input(optional("mix_spec_i", 1288));
  tse_ = declare_input(optional("tse_out_i", 322));
  dist_ = declare_input(optional("mic_distance_type", 1));
  est_ = declare_output(optional("est_spec_t", 322));
}

// Four microphones take 4 * 322 = 1288 floats, and the first stage's spectrum follows, 1610 in
// total. The ports are tested here as well as in copy_in so that a value is logged only when it
// was really sent.
void SingleTarget3D4Mic2StageSpeakerExtraction::fill_inputs(Engine*, const float* in, int, int) {
  if (has_port(mix_)) {
    copy_in(*this, mix_, in, 1288);
    write_log(kUnit, __LINE__, this, false, "input %f %f", double(in[2]), double(in[3]));
  }
  if (has_port(tse_)) {
    copy_in(*this, tse_, in + 1288, 322);
    // Index 1290 is 1288 + 2, the real part of bin 1 in the first stage's spectrum; 1291 is its
    // imaginary part.
    write_log(kUnit, __LINE__, this, false, "tse_input %f %f", double(in[1290]), double(in[1291]));
  }
  copy_in(*this, dist_, &distance_type_, 1);
}

void SingleTarget3D4Mic2StageSpeakerExtraction::read_outputs(Engine*, float*, float* spec_out, const float*,
                                                             int* out_flag, int* out_kind) {
  if (const float* est = out_data(*this, est_)) {
    std::memcpy(spec_out, est, sizeof(float) * 322);
    write_log(kUnit, __LINE__, this, false, "output %f %f", double(spec_out[2]), double(spec_out[3]));
  }
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_single_target_2stage(Engine* engine, const ModeEntry&) {
  return std::make_unique<SingleTarget2StageSpeakerExtraction>(engine);
}
std::unique_ptr<Strategy> make_three_target_2stage(Engine* engine, const ModeEntry&) {
  return std::make_unique<ThreeTarget2StageSpeakerExtraction>(engine);
}
std::unique_ptr<Strategy> make_single_target_3d4mic_2stage(Engine* engine, const ModeEntry&) {
  return std::make_unique<SingleTarget3D4Mic2StageSpeakerExtraction>(engine);
}

}  // namespace neuro::se
