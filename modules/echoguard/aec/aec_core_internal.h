// State of the echo canceller behind its handle: the instance (buffering,
// skew and rate bookkeeping) and its core (block processing, delay
// estimation, metrics, the MDF linear stage and the suppression stage).
#pragma once

#include <stdint.h>

#include "aec_common.h"
#include "aec_core.h"
#include "aec_resampler.h"
#include "aec_suppress.h"
#include "mdf.h"
#include "webrtc_legacy_api.h"

namespace webrtc {

// Mean over blocks of `length` values; end_of_block() is true while no value
// of the next block has arrived (also before the first block).
struct BlockMean {
  int length;
  int count = 0;
  float sum = 0.0f;
  float mean = 0.0f;

  explicit BlockMean(int len) : length(len) {}
  void Reset() {
    count = 0;
    sum = 0.0f;
    mean = 0.0f;
  }
  void Add(float v) {
    sum += v;
    if (++count == length) {
      mean = sum / length;
      count = 0;
      sum = 0.0f;
    }
  }
  bool EndOfBlock() const { return count == 0; }
};

// A power level: frame means over 5 blocks, their averages over 51 frames
// and a slowly rising minimum of the frame means.
struct PowerLevel {
  BlockMean frame{5};
  BlockMean average{51};
  float min_level = 1e17f;
};

// Running statistics of one metric in dB.
struct Stats {
  float instant, average, max, min, sum, hisum, himean;
  int counter, hicounter;
};

inline constexpr int kOffsetLevel = -100;  // "no value" of the metrics
inline constexpr int kDivergentWindow = 50;

struct AecCore {
  // Far end: 64-sample blocks; far_backlog counts far samples buffered ahead
  // of the near end.
  RingBuffer* far_blocks = nullptr;
  int far_backlog = 0;

  // Near-end samples carried to the next frame; output buffers (all bands,
  // and band 0 of the linear stage) with their fill counts.
  float near_buf[kMaxBands][kNearBufferMax] = {};
  int near_count = 0;
  float out_buf[kMaxBands][kOutputBufferLen] = {};
  int out_count = kOutputStartFill;
  float out2_buf[kOutputBufferLen] = {};
  int out2_count = kOutputStartFill;
  float prev_near[kMaxBands][kBlockLen] = {};

  SuppressState sup{};
  // Start value of the suppression's smoothed powers, kept across
  // aec_core_init (aec_core_set_power_start).
  float sup_power_start = 1.0f;

  int rate_mult = 2;
  int band_count = 1;
  int core_rate = 16000;
  int nlp_mode = kAecNlpModerate;
  int metrics_mode = 0;
  int delay_logging_on = 0;
  int filter_blocks = kFilterBlocks;

  void* delay_est_far = nullptr;
  void* delay_est = nullptr;
  int delay_histogram[kDelayHistoryBlocks] = {};
  int estimate_count = 0;
  int delay_median_ms = -1;
  int delay_spread_ms = -1;
  float poor_fraction = -1.0f;
  int metrics_reported = 0;

  // Signal-based correction of the far-end buffer (test mode only).
  int last_applied_delay = -2;
  int correction_count = 0;
  int correction_margin = kInitialCorrectionMargin;
  float quality_floor = kDelayQualityFloorMin;
  int call_count = 0;

  // Fixed modes: delay-agnostic on, extended filter and refined adaptation off.
  bool delay_agnostic = true;
  bool extended_filter = false;
  bool refined_adaptation = false;

  // Reset flags handed to the MDF stage: extreme filter divergence, and
  // non-finite input samples.
  int filter_reset_request = 0;
  int input_reset_request = 0;
  bool input_fault_logged = false;

  PowerLevel far_level, near_level, linout_level, nlpout_level;
  Stats erl{}, erle{}, a_nlp{}, rerl{};
  int divergent_count = 0;
  int divergent_occurrence = 0;
  float divergent_fraction = -1.0f;
  int echo_block_count = 0;

  MdfState* mdf = nullptr;

  float div_psdw_th = 8.0f;
  float alpha_dts = 0.0f;
  float hnl_fb_idx_l = 0.75f;
  float hnl_fb_idx_h = 0.85f;

  // Scratch of the block processing, kept here so no call needs the stack
  // for arrays of this size.
  float far_ext[kBlockLen2] = {};
  float near_block[kMaxBands][kBlockLen] = {};
  float out_block[kMaxBands][kBlockLen] = {};
  float lin_block[kMaxBands][kBlockLen] = {};
};

struct AecInstance {
  int16_t init_flag = 0;
  int rate = 0;
  int split_rate = 0;
  int sound_card_rate = 0;
  float rate_ratio = 1.0f;
  int split_factor = 1;

  int16_t skew_mode = 0;
  int skew_frame_counter = 0;
  int resample = 0;
  float skew = 0.0f;
  AecResampler* resampler = nullptr;

  int16_t reported_delay = 0;
  int far_started = 0;
  RingBuffer* far_pre_buf = nullptr;
  AecCore* core = nullptr;
};

// Core pieces, for the handle functions and the tests.
AecCore* aec_core_create();
void aec_core_free(AecCore* core);
int aec_core_init(AecCore* core, int rate);
// Initialisation option: the value the suppression stage's smoothed near,
// error and far powers start from at every aec_core_init (1 by default).
// Takes effect at the next init.
void aec_core_set_power_start(AecCore* core, float start);
void aec_core_set_config(AecCore* core, int nlp_mode, int metrics_mode, int delay_logging,
                         float div_psdw_th, float alpha_dts, float hnl_fb_idx_l,
                         float hnl_fb_idx_h);
// Appends one 64-sample far-end block (dropping the oldest when full).
void aec_core_buffer_far_block(AecCore* core, const float* block);
// Moves the far-end block read position by `blocks` (negative rewinds) and
// far_backlog by the blocks actually moved; returns that number.
int aec_core_adjust_far_buffer(AecCore* core, int blocks);
void aec_core_process_frames(AecCore* core, const float* const* near, size_t n,
                             float* const* out, float* const* out2, int volume, int test_mode);

// The process-wide setup of the shared real FFT; idempotent and thread-safe.
void aec_rdft_setup();

}  // namespace webrtc
