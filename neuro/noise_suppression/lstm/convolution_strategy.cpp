// What the three convolution strategies share: the feature hand-over and the
// two output forms.
#include <cstring>

#include "convolution.h"
#include "engine.h"

namespace neuro {

void ConvolutionStrategy::declare_ports() {
  // "input" also matches "input0"; a network without it simply gets nothing.
  in_port_ = declare_input({.text = "input", .size = size_t(kFeatures), .required = false});
  out_port_ = declare_output({.text = "output", .size = size_t(kConvBins), .size_rule = PortSize::AtLeast});
}

void ConvolutionStrategy::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  compute_features(features_, in, in + channel_stride);
  if (in_port_ >= 0 && has_port(in_port_)) std::memcpy(port_data(in_port_), features_, sizeof features_);
}

void ConvolutionStrategy::read_outputs(Engine* engine, float* mask_out, float* spec_out, const float* in,
                                       int* out_flag, int* out_kind) {
  if (out_port_ < 0 || !has_port(out_port_)) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  const float* mask = port_data(out_port_);
  // Compared in place: a copy of a long test_mode would allocate per frame.
  if (engine->get_algorithm_mode() == 3 || engine->test_mode == "teams") {
    apply_mask(spec_out, in, mask);
    *out_flag = 0;
    *out_kind = 2;
  } else {
    std::memcpy(mask_out, mask, sizeof(float) * kConvBins);
    *out_flag = -1;
    *out_kind = 1;
  }
}

namespace conv_detail {

void apply_mask_to_spectrum(float* spec_out, const float* spectrum, const float* mask) {
  for (int k = 0; k < kConvBins; ++k) {
    spec_out[2 * k] = spectrum[2 * k] * mask[k];
    spec_out[2 * k + 1] = spectrum[2 * k + 1] * mask[k];
  }
}

}  // namespace conv_detail
}  // namespace neuro
