/*
 * Copies a frame of 322 floats (161 complex bins) into the network's input port and the network's
 * spectrum back out, with no state between frames. The two factories build variants that differ
 * only in their port keys.
 */
#include "single_mic_crnn.h"

#include <cstring>

#include "engine.h"

namespace neuro {

SpectrumPassStrategy::SpectrumPassStrategy(const char* in_key, const char* out_key) {
  in_ = declare_input({.text = in_key, .size = kFrame, .required = false});
  out_ = declare_output({.text = out_key, .size = kFrame, .required = false});
}

void SpectrumPassStrategy::fill_inputs(Engine*, const float* in, int, int) {
  if (has_port(in_)) std::memcpy(port_data(in_), in, sizeof(float) * kFrame);
}

void SpectrumPassStrategy::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                        int* out_kind) {
  // Both ports are optional, so a missing output leads to the neutral result and spec_out is not
  // written here.
  if (!has_port(out_)) return fill_neutral_output(mask_out, out_flag, out_kind);
  std::memcpy(spec_out, port_data(out_), sizeof(float) * kFrame);
  *out_flag = -2;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_single_mic_crnn(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicCRNNNoiseReduction>();
}

std::unique_ptr<Strategy> new_single_mic_iccrn(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicICCRNNoiseReduction>();
}

}  // namespace neuro
