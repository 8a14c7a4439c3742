/*
 * Four channel spectra are normalised by a running power estimate and laid out as network input;
 * the network's answer then gives each bin of one microphone a new magnitude and phase.
 * load_params must succeed first, since it supplies the weights and arms the seeding of the power
 * estimate. After that fill_inputs and read_outputs alternate frame by frame. They share slots_,
 * which keeps the unnormalised spectra so that the output stage can start from the microphone's
 * true magnitude.
 */
#include "deep_echo_cancellation.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "neuro_log.h"
#include "platform/paths.h"

namespace neuro {
namespace {

constexpr const char* kUnit = "deep_aec\\deep_echo_cancellation.cpp";
constexpr size_t kParamBytes = sizeof(float) * size_t(DeepEchoCancellation::kParams);
// Channel c goes to slot kSlotOf[c].
constexpr int kSlotOf[4] = {0, 2, 1, 3};

// Lets the unique_ptr in load_params close the file on each return path.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// The bias is copied first because the product is added into y (beta is 1). For that reason x and
// y must not overlap.
void daec_project(const float* matrix, const float* x, const float* bias, float* y) {
  constexpr int n = DeepEchoCancellation::kBins;
  std::memcpy(y, bias, sizeof(float) * n);
  cblas_sgemv(CblasRowMajor, CblasTrans, n, n, 1.0f, matrix, n, x, 1, 1.0f, y, 1);
}

DeepEchoCancellation::DeepEchoCancellation() {
  in_port_ = declare_input({.text = "input1", .size = kRows * kRowFloats, .required = false});
  out_port_ = declare_output({.text = "output1", .size = 4 * kNetBins, .size_rule = PortSize::AtLeast});
}

// Returns 1 on success and 0 on failure. The file is read into a temporary block, so a failed load
// leaves the current parameters and power state untouched.
int DeepEchoCancellation::load_params(std::string model_path) {
  if (model_path.empty()) {
    write_log(kUnit, __LINE__, this, false, "ERROR path is empty.");
    return 0;
  }
  // Either kind of slash ends the folder part; a path without one looks for the bare file name.
  size_t sep = model_path.find_last_of("\\/");
  // The separator of the model path is kept, so native paths stay native.
  std::string path =
      (sep == std::string::npos ? std::string() : model_path.substr(0, sep + 1)) + "QOR_DAEC_DMIC.dat";
  write_log(kUnit, __LINE__, this, false, "deep aec dual mic config path [%s]", path.c_str());
  std::unique_ptr<FILE, FileCloser> f(std::fopen(platform::native_path(path).c_str(), "rb"));
  if (!f) {
    write_log(kUnit, __LINE__, this, false, "Cannot find the [ %s ] file", path.c_str());
    return 0;
  }
  // A short file would leave weights at zero and silence the microphone.
  auto block = std::make_unique<float[]>(size_t(kParams));
  // With an element size of 1, fread counts bytes, as the message below reports them. A longer
  // file is accepted and its tail ignored.
  size_t got = std::fread(block.get(), 1, kParamBytes, f.get());
  if (got < kParamBytes) {
    write_log(kUnit, __LINE__, this, false, "deep aec parameter file [ %s ] holds %zu bytes, %zu needed",
              path.c_str(), got, kParamBytes);
    return 0;
  }
  std::memcpy(params_, block.get(), kParamBytes);
  first_frame_ = true;
  write_log(kUnit, __LINE__, this, false, "deep aec load parameters success.");
  return 1;
}

void DeepEchoCancellation::fill_inputs(Engine*, const float* in, int, int channel_stride) {
  // Slots hold 322 floats: a longer stride must not run past them.
  size_t n = size_t(std::clamp(channel_stride, 0, kSlotFloats));
  // Channels 1 and 2 swap places here. Four channels are read whatever count the caller passes, so
  // the input must hold four strides.
  for (int c = 0; c < kSlots; ++c) std::memcpy(slots_[kSlotOf[c]], in + ptrdiff_t(c) * channel_stride, sizeof(float) * n);
  // Seeding with the frame's own power spares the average a slow rise from zero. A bin of 3 + 4i
  // starts at power 25, stays there in the update below, and is normalised to 0.6 and 0.8.
  if (first_frame_) {
    for (int s = 0; s < kSlots; ++s)
      for (int l = 0; l < kBins; ++l)
        power_[s][l] = slots_[s][2 * l] * slots_[s][2 * l] + slots_[s][2 * l + 1] * slots_[s][2 * l + 1];
    first_frame_ = false;
  }
  std::memset(input_, 0, sizeof input_);
  for (int s = 0; s < kSlots; ++s) {
    const float alpha = params_[kAlpha + s];
    const float* w = params_ + kScale + s * kBins;
    const float* b = params_ + kOffset + s * kBins;
    for (int l = 0; l < kNetBins; ++l) {
      float re = slots_[s][2 * l], im = slots_[s][2 * l + 1];
      power_[s][l] = power_[s][l] * (1.0f - alpha) + (re * re + im * im) * alpha + kEpsilon;
      float q = std::sqrt(power_[s][l]) + kEpsilon;
      // Bins 0 to 159 fill rows 2 to 161; the two rows at either end stay zero as padding.
      float* row = input_ + (l + 2) * kRowFloats;
      row[2 * s] = re / q * w[l] + b[l];
      row[2 * s + 1] = im / q * w[l] + b[l];
    }
  }
  if (has_port(in_port_)) std::memcpy(port_data(in_port_), input_, sizeof input_);
}

void DeepEchoCancellation::read_outputs(Engine*, float* mask_out, float* spec_out, const float*, int* out_flag,
                                        int* out_kind) {
  if (!has_port(out_port_)) {
    fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  const float* o = port_data(out_port_);
  for (int l = 0; l < kNetBins; ++l)
    for (int k = 0; k < 3; ++k) x_[k][l] = o[4 * l + k];
  // The network gives no value for bin 160, so its place in the projection input is zero.
  for (int k = 0; k < 3; ++k) x_[k][kNetBins] = 0.0f;
  daec_project(params_ + kGain, x_[2], params_ + kGainBias, gain_);
  // The parameter block holds the imaginary bias before the real one, so go by the named
  // positions, not by the order of these calls.
  daec_project(params_ + kRealDir, x_[0], params_ + kRealBias, real_);
  daec_project(params_ + kImagDir, x_[1], params_ + kImagBias, imag_);
  const float* s = slots_[2];  // input channel 1
  for (int i = 0; i < kBins; ++i) {
    float g = 1.0f / (1.0f + std::exp(-gain_[i]));
    // The network sets only the direction; the magnitude is the microphone's times a gain between
    // 0 and 1. With input 3 + 4i, gain_ 0 and direction (0, 2), g is 0.5, scale is 2.5 and the
    // output is (0, 2.5). A zero direction gives zero.
    float d = std::sqrt(real_[i] * real_[i] + imag_[i] * imag_[i]) + kEpsilon;
    float scale = std::sqrt(s[2 * i] * s[2 * i] + s[2 * i + 1] * s[2 * i + 1]) * g;
    spec_out[2 * i] = scale * real_[i] / d;
    spec_out[2 * i + 1] = scale * imag_[i] / d;
  }
  *out_flag = 0;
  *out_kind = 2;
}

std::unique_ptr<Strategy> new_deep_echo_cancellation(Engine*, const ModeEntry&) {
  return std::make_unique<DeepEchoCancellation>();
}

}  // namespace neuro
