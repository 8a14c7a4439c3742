/*
 * Turns four microphone spectra into phase and magnitude histories, runs the network on them and
 * applies its complex masks to a stored spectrum. On each frame fill_inputs advances the histories
 * and sends the recurrent state, and read_outputs stores the new state and builds the output. The
 * two strategies share the histories, caches and mask step in the base class, and differ in the
 * spectra they mask, the gain and how they treat the state.
 */
#include "four_mic_3d_tcnn.h"

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

// Advances all three histories together, so a frame index means the same moment in each. It must
// run once per frame, before the ports are filled.
void FourMic3DTcnnBase::update_features(const float* in, int stride, bool virtual_spectra) {
  float* phase = phase_feat.advance();
  float* mag = mag_feat.advance();
  float* spec = spec_hist.advance();
  const float* ch[4] = {in, in + stride, in + 2 * ptrdiff_t(stride), in + 3 * ptrdiff_t(stride)};
  for (int i = 0; i < kBins; ++i) {
    // Bin 0 is left out: i = 0 reads floats 2 and 3 of a channel, i = 159 reads 320 and 321.
    const int b = i + 1;
    for (int m = 0; m < 4; ++m) {
      Complex p = unit_phasor(ch[m][2 * b], ch[m][2 * b + 1]);
      phase[(2 * m) * kBins + i] = p.re;
      phase[(2 * m + 1) * kBins + i] = p.im;
    }
    const float re0 = ch[0][2 * b], im0 = ch[0][2 * b + 1];
    mag[i] = spectral_magnitude(re0, im0);
    if (virtual_spectra) {
      const float a = mag[i];
      // Rows 4 to 7 are the phasors of microphones 2 and 3, so the loop over m has to finish for
      // this bin first.
      spec[0 * kBins + i] = a * phase[4 * kBins + i];
      spec[1 * kBins + i] = a * phase[5 * kBins + i];
      spec[2 * kBins + i] = a * phase[6 * kBins + i];
      spec[3 * kBins + i] = a * phase[7 * kBins + i];
    } else {
      spec[0 * kBins + i] = re0;
      spec[1 * kBins + i] = im0;
      spec[2 * kBins + i] = ch[1][2 * b];
      spec[3 * kBins + i] = ch[1][2 * b + 1];
    }
  }
}

void FourMic3DTcnnBase::apply_masks(const float* mask, float gain, float* spec_out) const {
  // Frame 0 is the oldest of three, so the output lags the newest input by two frames.
  apply_two_masks(spec_hist.frame(0), mask, gain, spec_out);
}

// ---- mode 18 ----------------------------------------------------------------

FourMic3DTCNNNoiseReduction::FourMic3DTCNNNoiseReduction() {
  in_mag_ = input("frame_sph_feat", 800);
  in_phase_ = input("frame_phase_feat", 3840);
  in_tcn_ = input("tcn_hidden", 1920);
  in_gru_ = input("gru_hidden", 320);
  out_mask_ = output("target_mask_out", 640);
  out_vad_ = output("target_est_vad", 1);
  out_tcn_ = output("tcn_hidden_out", 960);
  out_gru_ = output("gru_hidden_out", 320);
  out_check_ = output("hidden_check", 1);
}

void FourMic3DTCNNNoiseReduction::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  update_features(in, channel_stride, false);
  // Gathers the past states the network needs for this frame; it has to come before tcn_select is
  // copied to its port.
  caches.build_select(tcn_select);
  copy_in(in_mag_, mag_feat.v, mag_feat.kSize);
  copy_in(in_phase_, phase_feat.v, phase_feat.kSize);
  copy_in(in_tcn_, tcn_select, std::size(tcn_select));
  copy_in(in_gru_, gru_state, std::size(gru_state));
}

void FourMic3DTCNNNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                               int* out_flag, int* out_kind) {
  const float* mask = out(out_mask_);
  const float* vad = out(out_vad_);
  const float* check = out(out_check_);
  // The two state outputs are not tested here: without them the frame is still masked and the old
  // state stays.
  if (!mask || !vad || !check) return fill_neutral_output(mask_out, out_flag, out_kind);
  const float v = vad[0];
  // State is stored only when the check value is normal; a bad state fed back through gru_state
  // and the caches would carry into later frames.
  if (first_value_normal(check)) {
    if (const float* t = out(out_tcn_)) caches.update_states(t);
    if (const float* g = out(out_gru_)) std::memcpy(gru_state, g, sizeof gru_state);
  } else {
    // The network's state has gone wrong: restart it from zero; the
    // feature histories stay.
    std::memset(gru_state, 0, sizeof gru_state);
    caches.clear();
  }
  // Runs after a restart too, so that frame is still masked. The gain is the raw voice activity,
  // where modes 20 and 21 pass it through vad_gain.
  apply_masks(mask, v, spec_out);
  *out_flag = -2;
  *out_kind = 2;
}

// ---- modes 20 and 21 --------------------------------------------------------

FourMic3D60DegTCNNNoiseReduction::FourMic3D60DegTCNNNoiseReduction(Engine* engine)
    : screen_angle(float(engine->get_screen_angle())) {
  in_phase_ = input("frame_phase_feat", 3840);
  in_mag_ = input("frame_mag_feat", 800);
  in_select_ = input("hidden_select", 1920);
  in_gru_ = input("gru_hidden_in", 320);
  in_angle_ = input("screen_angle", 1);
  out_mask_ = output("mask_out", 640);
  out_vad_ = output("est_vad", 1);
  out_gru_ = output("gru_hidden_out", 320);
  out_tcn_ = output("tcn_hidden_out", 960);
}

void FourMic3D60DegTCNNNoiseReduction::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  update_features(in, channel_stride, true);
  caches.build_select(tcn_select);
  copy_in(in_phase_, phase_feat.v, phase_feat.kSize);
  copy_in(in_mag_, mag_feat.v, mag_feat.kSize);
  copy_in(in_select_, tcn_select, std::size(tcn_select));
  copy_in(in_gru_, gru_state, std::size(gru_state));
  // The angle is read from the engine once, in the constructor, and the same value is sent on
  // every frame.
  copy_in(in_angle_, &screen_angle, 1);
}

void FourMic3D60DegTCNNNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                                    int* out_flag, int* out_kind) {
  const float *mask = out(out_mask_), *vad = out(out_vad_), *gru = out(out_gru_), *tcn = out(out_tcn_);
  // Here the state outputs are needed as well: if one is missing, neither the caches nor gru_state
  // change, though fill_inputs has already advanced the histories.
  if (!mask || !vad || !gru || !tcn) return fill_neutral_output(mask_out, out_flag, out_kind);
  caches.update_states(tcn);
  std::memcpy(gru_state, gru, sizeof gru_state);
  apply_masks(mask, vad_gain(vad[0]), spec_out);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_four_mic_3d(Engine*, const ModeEntry&) {
  return std::make_unique<FourMic3DTCNNNoiseReduction>();
}

std::unique_ptr<Strategy> make_four_mic_3d_60deg(Engine* engine, const ModeEntry&) {
  return std::make_unique<FourMic3D60DegTCNNNoiseReduction>(engine);
}

}  // namespace neuro::tcnn
