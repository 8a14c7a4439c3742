/*
 * Feeds the network phases and magnitudes of four microphones together with a screen angle and a
 * zone distance, and masks two virtual spectra with the result. fill_inputs rereads the zone
 * settings, advances the histories and sends the cached convolution states; read_outputs then
 * stores the new states and applies the masks to the oldest stored frame. The two must alternate,
 * once each per frame.
 */
#include "four_mic_3d_virtual_voice_zone.h"

#include "engine.h"
#include "neuro_log.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

namespace {
constexpr const char* kUnit = "noise_suppression\\tcnn\\four_mic_3d_virtual_voice_zone.cpp";
}

FourMic3DVirtualVoiceZoneTCNNNoiseReduction::FourMic3DVirtualVoiceZoneTCNNNoiseReduction(Engine* engine) {
  in_phase_ = input("frame_phase_feat", 3840);
  // 3200 is 5 frames of 4 microphones by 160 bins; the magnitudes of all four go in, not just
  // microphone 0's.
  in_mag_ = input("frame_mag_feat", 3200);
  in_select_ = input("hidden_select", 1920);
  in_angle_ = input("screen_angle", 1);
  in_range_ = input("th_r", 1);
  out_mask_ = output("mask_out", 640);
  out_vad_ = output("est_vad", 1);
  out_tcn_ = output("tcn_hidden_out", 960);
  load_zone_params(*engine);
}

bool FourMic3DVirtualVoiceZoneTCNNNoiseReduction::check_zone_limits() const {
  // Both ends are allowed, so 90 and 160 pass. The test is meant for the angle as configured,
  // before 90 is taken off.
  if (screen_angle < 90.0f || screen_angle > 160.0f) {
    write_log(kUnit, __LINE__, this, false, "screen angle [ %f ] exceeds the limit [90, 160]", double(screen_angle));
    return false;
  }
  if (double(zone_distance) < 0.5 || double(zone_distance) > 2.0) {
    write_log(kUnit, __LINE__, this, false, "zone distance [ %f ] exceeds the limit [0.5, 2.0]",
              double(zone_distance));
    return false;
  }
  return true;
}

void FourMic3DVirtualVoiceZoneTCNNNoiseReduction::load_zone_params(const Engine& engine) {
  // Starting from the engine's value each time keeps the subtraction below from adding up: 120
  // becomes 30 on every frame, never -60.
  screen_angle = float(engine.get_screen_angle());
  zone_distance = engine.get_zone_distance();
  // Only the log entry matters here; the result is dropped and the frame goes on with the values
  // given.
  check_zone_limits();
  // The network takes the angle past the upright position.
  if (screen_angle >= 90.0f) screen_angle -= 90.0f;
}

void FourMic3DVirtualVoiceZoneTCNNNoiseReduction::update_features(const float* in, int stride) {
  float* phase = phase_feat.advance();
  float* mag = mag_feat.advance();
  float* spec = spec_hist.advance();
  const float* ch[4] = {in, in + stride, in + 2 * ptrdiff_t(stride), in + 3 * ptrdiff_t(stride)};
  for (int i = 0; i < kBins; ++i) {
    const int b = i + 1;
    for (int m = 0; m < 4; ++m) {
      const float re = ch[m][2 * b], im = ch[m][2 * b + 1];
      Complex p = unit_phasor(re, im);
      phase[(2 * m) * kBins + i] = p.re;
      phase[(2 * m + 1) * kBins + i] = p.im;
      mag[m * kBins + i] = spectral_magnitude(re, im);
    }
    // Microphone 0's magnitude at the phases of microphones 2 and 3.
    const float a = mag[i];
    // Needs this bin's phasors for all microphones, so it stays after the loop over m. Rows 4 and
    // 5 are microphone 2, rows 6 and 7 microphone 3.
    spec[0 * kBins + i] = a * phase[4 * kBins + i];
    spec[1 * kBins + i] = a * phase[5 * kBins + i];
    spec[2 * kBins + i] = a * phase[6 * kBins + i];
    spec[3 * kBins + i] = a * phase[7 * kBins + i];
  }
}

void FourMic3DVirtualVoiceZoneTCNNNoiseReduction::fill_inputs(Engine* engine, const float* in, int,
                                                              int channel_stride) {
  // Comes first so that a changed angle or distance reaches the ports in this same frame.
  load_zone_params(*engine);
  update_features(in, channel_stride);
  caches.build_select(tcn_select);
  copy_in(in_phase_, phase_feat.v, phase_feat.kSize);
  copy_in(in_mag_, mag_feat.v, mag_feat.kSize);
  copy_in(in_select_, tcn_select, std::size(tcn_select));
  copy_in(in_angle_, &screen_angle, 1);
  copy_in(in_range_, &zone_distance, 1);
}

void FourMic3DVirtualVoiceZoneTCNNNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out,
                                                               const float*, int* out_flag, int* out_kind) {
  const float *mask = out(out_mask_), *vad = out(out_vad_), *tcn = out(out_tcn_);
  // Leaves before the caches are touched, so a frame with a missing output keeps the previous
  // convolution states.
  if (!mask || !vad || !tcn) return fill_neutral_output(mask_out, out_flag, out_kind);
  caches.update_states(tcn);
  apply_two_masks(spec_hist.frame(0), mask, vad_gain(vad[0]), spec_out);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_four_mic_3d_virtual_voice_zone(Engine* engine, const ModeEntry&) {
  return std::make_unique<FourMic3DVirtualVoiceZoneTCNNNoiseReduction>(engine);
}

}  // namespace neuro::tcnn
