// Noise-reduction strategies: the front suppressor with comfort noise
// (type 100), the built-in LSTM runner (101-103) and the ZNN networks that
// look two frames ahead (104-106, 113, 115).
#pragma once
#include <memory>
#include <random>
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
  static constexpr std::minstd_rand::result_type kPhaseSeed = 20161;
  std::vector<float> sorted_;  // magnitudes of one frame
  bool running_ = false;       // the suppressor has sizes for the module's rate
  std::minstd_rand phase_rng_;  // phases of the comfort noise added to the features
};

class NoiseReductionLSTMStrategy : public Strategy {
 public:
  static constexpr int kArenaBytes = 51200;
  using Strategy::Strategy;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;
  bool ready() const override { return loaded; }

  bool loaded = false;  // the runner took the model
  alignas(32) uint8_t arena_memory[kArenaBytes] = {};
  nn_arena arena{};
  nn_mem_handle mem{};
  dnn_fwk_state runner{};
  std::vector<uint8_t> model_bytes;
};

// What the TCNN strategies share: the network, and per bin a record of the
// last kFrames frames of Slots complex values, oldest first.
template <int Slots>
class TcnnStrategyBase : public Strategy {
 public:
  static constexpr int kFrames = 5;
  static constexpr int kRecord = kFrames * 2 * Slots;  // floats of one bin's record
  using Strategy::Strategy;

  Network network;
  float tcnn_input[160 * kRecord] = {};
  const float* output_scale = nullptr;

 protected:
  // Shifts every bin's record one frame older and appends bins 1..160 of
  // the given spectra.
  void push_frame(const float* const (&spectra)[Slots]);
  // Runs the network; false, with a unity mask handed on, when there is no
  // network or output (outputs_ready false) or the run failed.
  bool run_network(bool outputs_ready, float* gain_mask, int* delay, int* mode);
};

class NoiseReductionTCNNStrategy : public TcnnStrategyBase<2> {
 public:
  using TcnnStrategyBase::TcnnStrategyBase;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  int32_t mic_type = 0;
  int32_t distance_type = 0;
  const float* channel_masks = nullptr;  // 160 x 2 complex
};

class NoiseReductionTCNN1CStrategy : public TcnnStrategyBase<1> {
 public:
  using TcnnStrategyBase::TcnnStrategyBase;
  void init(QKCNS& m) override;
  void process(QKCNS& m, float* gain_mask, float* out_spectra, const float* nn_spectra,
               int channels, int stride, int* delay, int* mode) override;

  const float* real_gain = nullptr;     // 160
  const float* complex_mask = nullptr;  // 160 complex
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
