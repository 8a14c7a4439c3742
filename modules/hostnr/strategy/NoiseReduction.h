// Noise-reduction strategies: the front suppressor with comfort noise
// (type 100), the built-in LSTM runner (101-103) and the ZNN networks that
// look two frames ahead (104-106, 113, 115).
#pragma once
#include <memory>
#include <vector>

#include "Strategy.h"
#include "front_ns.h"
#include "fwk_runner.h"
#include "znn/arena.h"

namespace qk::hostnr {

class NoiseReductionSingletrategy : public Strategy {
 public:
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  void post_process(QKCNS& m, int delay, int mode) override;

  DnnNsState dnn_ns{};
  std::vector<float> noise_spectrum;  // complex, bins
  std::vector<float> dnn_output;      // complex, bins
  float noise_floor = 0.0f;

 private:
  std::vector<float> sorted_;  // magnitudes of one frame
  bool running_ = false;       // the suppressor has sizes for the module's rate
};

class NoiseReductionLSTMStrategy : public Strategy {
 public:
  static constexpr int kArenaBytes = 51200;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  alignas(32) uint8_t arena_memory[kArenaBytes] = {};
  nn_arena arena{};
  nn_mem_handle mem{};
  dnn_fwk_state runner{};
  std::vector<uint8_t> model_bytes;
};

class NoiseReductionTCNNStrategy : public Strategy {
 public:
  static constexpr int kFrames = 5;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  Network network;
  float tcnn_input[160 * kFrames * 2 * 2] = {};  // per bin, frames oldest first, ch 0 then 1
  int32_t mic_type = 0;
  int32_t distance_type = 0;
  const float* channel_masks = nullptr;  // 160 x 2 complex
  const float* output_scale = nullptr;
};

class NoiseReductionTCNN1CStrategy : public Strategy {
 public:
  static constexpr int kFrames = 5;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  Network network;
  float tcnn_input[160 * kFrames * 2] = {};
  const float* real_gain = nullptr;     // 160
  const float* complex_mask = nullptr;  // 160 complex
  const float* output_scale = nullptr;
};

class NoiseReductionTCNN3D4MIC60DegStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  Network network;
  float phasor_history[3][4][2 * 160] = {};  // per frame and channel: cosines, then sines
  float magnitude_history[5][160] = {};
  float product_history[3][4 * 160] = {};    // A re, A im, B re, B im
  float magnitude_input[160 * 5] = {};
  float phasor_input[160 * 3 * 4 * 2] = {};
  const float* channel_masks = nullptr;  // per bin: re M_A, re M_B, im M_A, im M_B
  const float* output_scale = nullptr;
};

// The strategy of a model type from this family; null for other types.
std::unique_ptr<Strategy> make_noise_reduction_strategy(ModelInfo* info);

}  // namespace qk::hostnr
