/*
 * Arithmetic and state shared by the TCNN noise reducers. Free functions turn spectra into
 * features, apply the network's complex masks and derive a spacing class from a microphone
 * distance. DilatedConvCache holds layer outputs between frames in one ring per layer:
 * build_select reads the delayed frames the network needs, and update_states afterwards stores
 * what it returned.
 */
#include "noise_reduction_tcnn_strategy.h"

#include <cmath>

#include "neuro_log.h"

namespace neuro::tcnn {

Complex unit_phasor(float re, float im) {
  // The term inside the root keeps r above zero, so silence gives (0, 0) instead of NaN.
  float r = std::sqrt(re * re + im * im + 1e-7f);
  return {re / r, im / r};
}

float spectral_magnitude(float re, float im) { return std::sqrt(re * re + im * im) + 1e-7f; }

float vad_gain(float v) {
  // The fifth power pulls low values down to zero and leaves 1 unchanged: 0.5 gives 0.46875, while
  // 0.2 gives a negative x and so 0.
  float x = v + std::pow(v - 1.0f, 5.0f);
  return x <= 0.0f ? 0.0f : x;
}

void apply_two_masks(const float* s, const float* mask, float gain, float* spec_out) {
  constexpr int n = 160;
  for (int i = 0; i < n; ++i) {
    const int b = i + 1;
    // The buffers order their rows differently: spectra run re, im, re, im, but masks hold both
    // real rows before both imaginary ones. Bin 0 of spec_out is left untouched.
    Complex y0 = complex_multiply(s[i], s[n + i], mask[i], mask[2 * n + i]);
    Complex y1 = complex_multiply(s[2 * n + i], s[3 * n + i], mask[n + i], mask[3 * n + i]);
    spec_out[2 * b] = gain * (y0.re + y1.re);
    spec_out[2 * b + 1] = gain * (y0.im + y1.im);
  }
}

bool first_value_normal(const float* values) { return std::isnormal(values[0]); }

int mic_distance_type(int d) {
  if (d < 50 || d > 120)
    write_log(kFamilyUnit, __LINE__, nullptr, false,
              "mic distance is greater than 120 or less than 50, DNS algorithm cannot support!");
  // Wide, so any configured distance stays defined.
  const long long offset = (long long)d - 50;
  // A remainder above 2 rounds up: 57 mm gives 7 / 5 = 1 remainder 2, type 1, while 58 mm gives
  // type 2. The warning above does not stop the calculation, so 130 mm gives 16.
  int t = int(offset / 5 + (offset % 5 > 2 ? 1 : 0));
  write_log(kFamilyUnit, __LINE__, nullptr, false, "mic distance is [ %d mm ], distance type will be set to [ %d ]",
            d, t);
  return t;
}

int mic_distance_type_clamped(int d) {
  if (d < 50 || d > 120) {
    write_log(kFamilyUnit, __LINE__, nullptr, false,
              "mic distance is greater than 120 or less than 50, DNS algorithm cannot support!");
    // Since 50 is in range, the call below does not repeat the warning; it logs 50 mm and returns
    // type 0.
    d = 50;
  }
  return mic_distance_type(d);
}

DilatedConvCache::DilatedConvCache(int layers, int channels) : layers_(layers), channels_(channels) {
  size_t total = 0;
  for (int k = 0; k < layers; ++k) {
    base_.push_back(total);
    // Layer k needs 2 * 2^k frames. Three layers of 4 channels start at 0, 8 and 24, for 56 floats
    // in total.
    total += (size_t(2) << k) * size_t(channels);
  }
  store_.assign(total, 0.0f);
  head_.assign(size_t(layers), 0);
}

const float* DilatedConvCache::frame_ptr(int layer, int frame) const {
  int frames = 2 << layer;
  // The ring length is a power of two, so the mask acts as a modulo: in layer 1, head 3 and frame
  // 2 give slot 5 & 3 = 1.
  int slot = (head_[size_t(layer)] + frame) & (frames - 1);
  return store_.data() + base_[size_t(layer)] + size_t(slot) * size_t(channels_);
}

// Call before update_states for the same frame, which overwrites the oldest slot read here.
void DilatedConvCache::build_select(float* select) const {
  for (int k = 0; k < layers_; ++k) {
    const float* oldest = frame_ptr(k, 0);
    const float* middle = frame_ptr(k, 1 << k);
    float* s = select + size_t(k) * size_t(channels_) * 2;
    for (int c = 0; c < channels_; ++c) {
      s[2 * c] = oldest[c];
      s[2 * c + 1] = middle[c];
    }
  }
}

void DilatedConvCache::update_states(const float* output) {
  for (int k = 0; k < layers_; ++k) {
    int frames = 2 << k;
    int& head = head_[size_t(k)];
    // The oldest slot becomes the newest frame.
    float* slot = store_.data() + base_[size_t(k)] + size_t(head) * size_t(channels_);
    std::memcpy(slot, output + size_t(k) * size_t(channels_), sizeof(float) * size_t(channels_));
    // Moving the head past the slot just written makes that slot the last frame in logical order.
    head = (head + 1) & (frames - 1);
  }
}

// The heads may stay where they are, because every slot now holds the same zeros.
void DilatedConvCache::clear() { std::fill(store_.begin(), store_.end(), 0.0f); }

float DilatedConvCache::at(int layer, int frame, int channel) const { return frame_ptr(layer, frame)[channel]; }

}  // namespace neuro::tcnn
