/*
 * Builds magnitude and phase-difference histories from three microphones, runs the network on them
 * and applies its complex mask to a delayed spectrum of microphone 0. fill_inputs shifts the
 * histories and writes the newest frame; read_outputs takes the mask, checks the network's health
 * value and multiplies. The spectrum history links the two calls, so each read_outputs must follow
 * the fill_inputs of its own frame.
 */
#include "four_mic_orla_monitor.h"

#include <cstring>

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

FourMicOrlaMonitorNoiseReduction::FourMicOrlaMonitorNoiseReduction() {
  in_mag_ = input("mag_feat", mag_feat.size());
  in_phase_ = input("phase_feat", phase_feat.size());
  // Without the mask there is nothing to apply: the engine refuses the
  // network at load, and its frames get the neutral output.
  out_mask_ = declare_output({.text = "mask_out", .size = 2 * kBins});
  out_nan_ = declare_output({.text = "nan_check", .size = 1, .size_rule = PortSize::AtLeast, .required = false});
}

void FourMicOrlaMonitorNoiseReduction::fill_inputs(Engine*, const float* in, int, int) {
  // history[0 : -1] = history[1 : end]; the last frame is overwritten below.
  spectrum.assign_slice(head_, all_, all_, all_, all_, spectrum, tail_, all_, all_, all_, all_);
  mag_feat.assign_slice(head_, all_, all_, all_, all_, mag_feat, tail_, all_, all_, all_, all_);
  phase_feat.assign_slice(head_, all_, all_, all_, all_, phase_feat, tail_, all_, all_, all_, all_);

  // Bins 1..160 of microphones 0, 1 and 2, at fixed 322-float spacing.
  const NdTensor x0({kBins, 2}, in + 2), x1({kBins, 2}, in + 322 + 2), x2({kBins, 2}, in + 644 + 2);
  // Only microphone 0's spectrum is stored, as it is the one the mask is applied to later.
  spectrum.assign_slice(last_, all_, all_, all_, all_, x0, all_, all_, all_, all_, all_);

  // Microphone 1 gives no magnitude feature; it enters only through its phase against microphone
  // 0.
  const NdTensor a0 = NdTensor::complex_abs(x0), a2 = NdTensor::complex_abs(x2);
  mag_feat.assign_slice(last_, row_[0], all_, all_, all_, a0, all_, first_, all_, all_, all_);
  // Microphone 2's magnitude is used from the split upwards and its phase rows only below it. The
  // rest of those rows is not written here and keeps its initial contents.
  mag_feat.assign_slice(last_, row_[1], from_split_, all_, all_, a2, from_split_, first_, all_, all_, all_);

  // The product with a conjugate has the phase difference of the two microphones as its angle;
  // normalizing removes the level.
  const NdTensor c01 = NdTensor::complex_normalize(NdTensor::complex_mul_conj(x0, x1), 1e-7f);
  const NdTensor c02 = NdTensor::complex_normalize(NdTensor::complex_mul_conj(x0, x2), 1e-7f);
  phase_feat.assign_slice(last_, row_[0], all_, all_, all_, c01, all_, row_[0], all_, all_, all_);
  phase_feat.assign_slice(last_, row_[1], all_, all_, all_, c01, all_, row_[1], all_, all_, all_);
  phase_feat.assign_slice(last_, row_[2], below_split_, all_, all_, c02, below_split_, row_[0], all_, all_, all_);
  phase_feat.assign_slice(last_, row_[3], below_split_, all_, all_, c02, below_split_, row_[1], all_, all_, all_);

  copy_in(in_mag_, mag_feat.data().data(), mag_feat.size());
  copy_in(in_phase_, phase_feat.data().data(), phase_feat.size());
}

void FourMicOrlaMonitorNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                                    int* out_flag, int* out_kind) {
  const float* m = out(out_mask_);
  if (!m) return fill_neutral_output(mask_out, out_flag, out_kind);
  // Copied before the health check, so the mask member shows the latest network output even when
  // the frame is refused.
  for (int i = 0; i < 2 * kBins; ++i) mask.at(i) = m[i];
  // A network whose state went wrong gives no spectrum; the caller must not
  // be left applying a stale mask, so it gets the neutral one.
  const float* health = out(out_nan_);
  // The check port is optional, and a network without it counts as healthy.
  if (health && !first_value_normal(health)) return fill_neutral_output(mask_out, out_flag, out_kind);

  // Takes the oldest stored frame, so the output runs behind the input by the length of the
  // history.
  delayed_.assign_slice(all_, all_, all_, all_, all_, spectrum, first_, all_, all_, all_, all_);
  // The network gives 160 real parts and then 160 imaginary parts; these two lines pair them per
  // bin, so m[0] and m[160] form the first bin's mask.
  complex_mask_.assign_slice(all_, row_[0], all_, all_, all_, mask, row_[0], all_, all_, all_, all_);
  complex_mask_.assign_slice(all_, row_[1], all_, all_, all_, mask, row_[1], all_, all_, all_, all_);
  const NdTensor product = NdTensor::complex_mul(delayed_, complex_mask_);
  // The product has 160 bins and fills only the bins_ slice; the copy below sends all of output,
  // including what lies outside that slice.
  output.assign_slice(bins_, all_, all_, all_, all_, product, all_, all_, all_, all_, all_);
  std::memcpy(spec_out, output.data().data(), sizeof(float) * output.size());
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_four_mic_orla_monitor(Engine*, const ModeEntry&) {
  return std::make_unique<FourMicOrlaMonitorNoiseReduction>();
}

}  // namespace neuro::tcnn
