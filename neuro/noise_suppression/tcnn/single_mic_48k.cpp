/*
 * Passes the spectrum through to the network together with a recursively smoothed log magnitude,
 * and copies the resulting spectrum out. The smoothed vector is the state carried between frames,
 * and each fill_inputs call advances it, so it must run once per frame.
 */
#include "single_mic_48k.h"

#include <cmath>

#include "engine.h"
#include "tcnn_factories.h"

namespace neuro::tcnn {

SingleMic48KNoiseReduction::SingleMic48KNoiseReduction() {
  in_rms_ = input("input_rms", kFeatures);
  in_spec_ = input("input", kFrame);
  out_spec_ = output("output", kFrame);
}

void SingleMic48KNoiseReduction::fill_inputs(Engine*, const float* in, int, int) {
  for (int i = 0; i < kFeatures; ++i) {
    const float re = in[2 * i + 2], im = in[2 * i + 3];
    // The two small terms keep the logarithm finite: a silent bin gives about -6.91.
    current[i] = std::log(std::sqrt(re * re + im * im + 1e-6f) + 1e-6f);
  }
  // The first frame's raw values stand; smoothing runs from the second on.
  if (frames != 0)
    for (int i = 0; i < kFeatures; ++i) current[i] = previous[i] * 0.95f + current[i] * 0.05f;
  ++frames;
  // The smoothed values are stored, not the raw ones, which makes the filter recursive: a feature
  // stepping from 0 to 1 reads 0.05, then 0.0975.
  std::memcpy(previous, current, sizeof previous);
  copy_in(in_rms_, previous, kFeatures);
  copy_in(in_spec_, in, kFrame);
}

void SingleMic48KNoiseReduction::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                              int* out_flag, int* out_kind) {
  const float* spec = out(out_spec_);
  if (!spec) return fill_neutral_output(mask_out, out_flag, out_kind);
  std::memcpy(spec_out, spec, sizeof(float) * kFrame);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> make_single_mic_48k(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMic48KNoiseReduction>();
}

}  // namespace neuro::tcnn
