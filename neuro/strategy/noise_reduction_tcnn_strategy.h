// What the TCNN noise-reduction family shares: the feature arithmetic, the
// frame histories, the dilated-convolution cache kept outside the network,
// the state guard, the microphone-spacing rule and the port helpers. The
// family base NoiseReductionTCNNStrategy itself lives with the other
// family bases in strategy.h.
#pragma once
#include <cstddef>
#include <cstring>
#include <vector>

#include "strategy.h"

namespace neuro::tcnn {

inline constexpr const char* kFamilyUnit = "strategy\\noise_reduction_tcnn_strategy.h";

struct Complex {
  float re, im;
};

// (re / r, im / r) with r = sqrt(re^2 + im^2 + 1e-7).
Complex unit_phasor(float re, float im);
// sqrt(re^2 + im^2) + 1e-7.
float spectral_magnitude(float re, float im);
// (a + jb)(c + jd).
inline Complex complex_multiply(float a, float b, float c, float d) { return {a * c - b * d, a * d + b * c}; }

// spec_out bins 1..160 = gain * (Y0 + Y1), where Y0 and Y1 are rows 0/1
// and 2/3 of `spec` [4][160] (re, im of two spectra) times the complex
// masks M [4][160] (rows 0 and 2 the first mask, rows 1 and 3 the second).
void apply_two_masks(const float* spec, const float* mask, float gain, float* spec_out);

// The voice-activity gain x = v + (v - 1)^5 in single precision, 0 when
// x <= 0.
float vad_gain(float v);

// Whether the first value of a state output is a normal float (not zero,
// subnormal, infinite or NaN): the guard against a network whose state has
// gone wrong.
bool first_value_normal(const float* values);

// The spacing class of a microphone distance in millimetres: the integer
// nearest to (d - 50) / 5 for 50..120, the same rule (logged as unsupported)
// outside. Logs its two lines with instance 0.
int mic_distance_type(int mm);
// The same rule with a distance outside 50..120 logged and taken as 50.
int mic_distance_type_clamped(int mm);

// The last F frames of N floats, oldest first.
template <size_t F, size_t N>
struct FrameHistory {
  static constexpr size_t kFrames = F, kFrameSize = N, kSize = F * N;
  float v[kSize] = {};

  // Moves every frame one place toward index 0 and returns the newest
  // frame's slot (its old contents are the previous newest frame).
  float* advance() {
    std::memmove(v, v + N, sizeof(float) * (kSize - N));
    return v + kSize - N;
  }
  float* frame(size_t f) { return v + f * N; }
  const float* frame(size_t f) const { return v + f * N; }
};

// The state of K dilated causal convolution layers of C channels that the
// network hands out and takes back: layer k (dilation d = 2^k) keeps its
// last 2d outputs. Held as rings, so a frame moves no data.
class DilatedConvCache {
 public:
  DilatedConvCache(int layers, int channels);

  int layers() const { return layers_; }
  int channels() const { return channels_; }
  size_t select_size() const { return size_t(layers_) * size_t(channels_) * 2; }
  size_t output_size() const { return size_t(layers_) * size_t(channels_); }

  // select[k][c] = (layer k's output of frame t - 2d, of frame t - d).
  void build_select(float* select) const;
  // Each layer drops its oldest frame and takes output[k * C + c] as its newest.
  void update_states(const float* output);
  void clear();
  // Frame f (0 oldest .. 2d - 1 newest) of layer k, channel c.
  float at(int layer, int frame, int channel) const;

 private:
  const float* frame_ptr(int layer, int frame) const;
  int layers_, channels_;
  std::vector<float> store_;
  std::vector<size_t> base_;  // first float of each layer
  std::vector<int> head_;     // physical slot of each layer's oldest frame
};

// Port helpers of the members: every port is declared by key in matching
// order, with the size the network must give it. None is required at load:
// a member that lacks an output it needs gives the frame the neutral output.
class TcnnMember : public NoiseReductionTCNNStrategy {
 protected:
  int input(const char* key, size_t size, PortMatch match = PortMatch::Contains) {
    return declare_input({.text = key, .size = size, .match = match, .required = false});
  }
  int output(const char* key, size_t size) {
    return declare_output({.text = key, .size = size, .required = false});
  }
  // Copies n floats into the input port when the network has it.
  void copy_in(int port, const float* src, size_t n) const {
    if (has_port(port)) std::memcpy(port_data(port), src, sizeof(float) * n);
  }
  const float* out(int port) const { return has_port(port) ? port_data(port) : nullptr; }
};

}  // namespace neuro::tcnn
