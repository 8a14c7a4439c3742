// Built-in model runner: the three fixed LSTM noise-reduction networks of
// model types 101, 102 and 103. Per 16 kHz frame it takes one or two complex
// spectra of 161 bins and gives 161 gains in [0, 1].
//
// The network structure is part of the module; the weights come from a model
// bin file ("ZMBT" tag, model type, version, size, then the weights area),
// which the module requires: it ships no default weights. Each runner keeps
// its own copy of the weights, so runners never disturb each other. All other
// memory comes from the caller's arena at init; a frame allocates nothing.
// Messages go to the standard output through nn_log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "znn/arena.h"

namespace qk::fwk {
struct dnn_model_desc;
}

inline constexpr uint16_t kFwkErrConfig = 0x8400;  // unknown model, bad model bin, not initialised
inline constexpr int kFwkBins = 161;
inline constexpr int kFwkMaxNodes = 72;
inline constexpr int kFwkMaxLayers = 48;
inline constexpr int kFwkMaxInputs = 2;
inline constexpr uint32_t kFwkProfileOn = 0x1;
inline constexpr uint32_t kFwkProfileReported = 0x100;  // a report was printed on this frame
inline constexpr uint32_t kFwkProfileFrames = 200;       // frames per profile report
// The model bin header: tag, type, version, size.
inline constexpr size_t kFwkBinHeader = 16;

struct dnn_node_slot {
  void* data = nullptr;
  uint32_t dtype = 0;
  uint32_t count = 0;
  int32_t qscale = 0;
};

struct fwk_free_weights {
  void operator()(uint8_t* p) const;
};

// Runner state. Value-initialise it (state = {}) before each dnn_fwk_init:
// that frees the weights of the last start. A state that has not been
// initialised successfully reports 0x8400 and gives gains of 1.0.
struct dnn_fwk_state {
  uint16_t status = kFwkErrConfig;
  int32_t delay = 0;
  nn_mem_handle mem{};  // copy of the arena cursor
  const qk::fwk::dnn_model_desc* model = nullptr;
  int32_t bins = kFwkBins;
  int32_t frame_count = 0;
  int32_t input_channel = 0;
  int32_t output_channel = 0;
  dnn_node_slot nodes[kFwkMaxNodes];
  float* conv_acc = nullptr;  // 4 x the largest node count bytes
  float* gates = nullptr;     // 4096 bytes: an LSTM's 4H gate values
  float* sums = nullptr;      // 4096 bytes: recurrent or dense row sums
  uint32_t prof_flags = 0;
  uint32_t prof_frames = 0;
  float prof_window_min_ms = 0.0f;
  float prof_min_ms = 0.0f;
  int64_t perf_freq = 0;
  int64_t perf_start = 0;
  int64_t perf_end = 0;
  std::unique_ptr<uint8_t[], fwk_free_weights> weights;  // this runner's weights area
};

// Prepares the runner for a model type with the model bin `blob` of
// `blob_len` bytes. Returns 0, 0x8400 (unknown type, no or bad model bin) or
// the arena's 0x8800; the status stays in the state.
uint16_t dnn_fwk_init(dnn_fwk_state* state, nn_mem_handle* mem, int model_type, const void* blob,
                      size_t blob_len);

// One frame: inputs[m] is microphone m's spectrum of 161 complex bins (the
// second is read only by type 103); writes 161 gains. Frames before the
// model's delay, and every frame of a failed runner, give gains of 1.0.
int dnn_fwk_process(dnn_fwk_state* state, const float* const* inputs, float* gains);
