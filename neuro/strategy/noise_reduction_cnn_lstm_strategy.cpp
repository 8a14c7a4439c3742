// The CNN-LSTM family: frame window, periodic state reset and output stage.
#include "noise_reduction_cnn_lstm_strategy.h"

#include <cmath>
#include <cstring>

#include "engine.h"

namespace neuro {
namespace {

constexpr const char* kUnit = "strategy\\noise_reduction_cnn_lstm_strategy.cpp";

void set_ones(float* v, std::initializer_list<int> at) {
  for (int i : at) v[i] = 1.0f;
}

}  // namespace

// A row is four groups of one (re, im) pair per channel, hence 8 floats per channel: two channels
// give 16 floats a row and 163 * 16 = 2608 for the window port.
NoiseReductionCNNLSTMCommon::NoiseReductionCNNLSTMCommon(int channels, int reference_channel, bool zero_offsets)
    : channels_(channels), row_floats_(8 * channels), reference_(reference_channel), zero_offsets_(zero_offsets) {
  set_ones(normal_first_, {0, 9, 18, 27, 36, 45, 54, 63});
  set_ones(reset_first_, {8, 26, 44, 62});
  set_ones(normal_second_, {0, 9, 18, 27, 36, 45, 54, 63});
  set_ones(reset_second_, {16, 25, 52, 61});
  // The inputs are optional and fill_inputs skips absent ones, while the output keeps the default
  // of required, so binding fails without it.
  window_port_ = declare_input({.text = "input1", .size = size_t(kRows * row_floats_), .required = false});
  first_port_ = declare_input({.text = "input2", .size = kStateFloats, .required = false});
  second_port_ = declare_input({.text = "input3", .size = kStateFloats, .required = false});
  out_port_ = declare_output({.text = "output1", .size = 4 * kBands, .size_rule = PortSize::AtLeast});
}

void NoiseReductionCNNLSTMCommon::fill_inputs(Engine* engine, const float* in, int, int channel_stride) {
  const int group = 2 * channels_;
  for (int b = 1; b <= kBands; ++b) {
    float* row = window_ + b * row_floats_;
    // Groups 1 and 2 move down to 0 and 1, which frees group 2 for the new frame. The ranges
    // overlap, so this has to be memmove; group 3 is never written and stays zero.
    std::memmove(row, row + group, sizeof(float) * size_t(2 * group));
    for (int c = 0; c < channels_; ++c) {
      const float* x = in + ptrdiff_t(c) * channel_stride;
      row[2 * group + 2 * c] = x[2 * b];
      row[2 * group + 2 * c + 1] = x[2 * b + 1];
    }
  }
  // A reset only swaps which constant vectors are sent for this frame; the window keeps its
  // history. With a rate of 0 the pointers stay as they were.
  if (engine->get_reset_rate() != 0) {
    bool reset = periodic_reset_due(*engine, kUnit, __LINE__, nullptr);
    first_ = reset ? reset_first_ : normal_first_;
    second_ = reset ? reset_second_ : normal_second_;
  }
  // Rows are packed at row_floats_, not kMaxRowFloats, so the used part of window_ is contiguous
  // and one copy suffices.
  if (has_port(window_port_))
    std::memcpy(port_data(window_port_), window_, sizeof(float) * size_t(kRows * row_floats_));
  if (has_port(first_port_)) std::memcpy(port_data(first_port_), first_, sizeof(float) * kStateFloats);
  if (has_port(second_port_)) std::memcpy(port_data(second_port_), second_, sizeof(float) * kStateFloats);
}

// Must follow fill_inputs for the same frame, since the magnitude comes from the middle group of
// window_. Here mask_out is written only through the neutral output.
void NoiseReductionCNNLSTMCommon::read_outputs(Engine*, float* mask_out, float* spec_out, const float*,
                                               int* out_flag, int* out_kind) {
  if (!has_port(out_port_)) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  float* o = port_data(out_port_);
  const float* gain = o;
  float* offset = o + kBands;
  const float* re_dir = o + 2 * kBands;
  const float* im_dir = o + 3 * kBands;
  // Index p belongs to bin p + 1, so bins 2, 3 and 156 lose their offset. The zeros go into the
  // output tensor itself.
  if (zero_offsets_) offset[1] = offset[2] = offset[155] = 0.0f;
  const int group = 2 * channels_;
  spec_out[0] = spec_out[1] = 0.0f;
  for (int k = 1; k <= kBands; ++k) {
    int p = k - 1;
    // The reference channel of frame t - 1: the output lags one frame.
    const float* s = window_ + k * row_floats_ + group + 2 * reference_;
    // Gain and offset shape the noisy magnitude, and the network's direction supplies the phase.
    // With s = (3, 4), gain 0.5 and offset 0.5, a is 3; a direction of (0, 2) then gives about (0,
    // 3).
    float a = std::sqrt(s[0] * s[0] + s[1] * s[1]) * gain[p] + offset[p];
    // The small term keeps a zero direction from dividing by zero; such a bin comes out as 0.
    float n = std::sqrt(re_dir[p] * re_dir[p] + im_dir[p] * im_dir[p]) + 1e-10f;
    spec_out[2 * k] = re_dir[p] / n * a;
    spec_out[2 * k + 1] = im_dir[p] / n * a;
  }
  *out_flag = -1;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_dual_mic_cnn_lstm(Engine*, const ModeEntry&) {
  return std::make_unique<DualMicCNNLSTMNoiseReduction>();
}
std::unique_ptr<Strategy> new_four_mic_cnn_lstm(Engine*, const ModeEntry&) {
  return std::make_unique<FourMicCNNLSTMNoiseReduction>();
}
std::unique_ptr<Strategy> new_single_mic_cnn_lstm(Engine*, const ModeEntry&) {
  return std::make_unique<SingleMicCNNLSTMNoiseReduction>();
}

}  // namespace neuro
