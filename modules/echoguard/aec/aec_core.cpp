// The echo canceller core and its handle interface. The far end is cut into
// 64-sample blocks of the lowest band and buffered ahead of the near end;
// each 80-sample near-end frame is processed in 64-sample blocks (five
// blocks per four frames), with a 48-sample output buffer absorbing the
// difference. Every block runs the MDF linear stage and the residual-echo
// suppression, feeds the delay estimator and, in metrics mode, the power
// levels behind ERL, ERLE and the linear-stage attenuation.
#include "aec_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "aec_core_internal.h"
#include "log.h"
#include "qk_finite.h"

namespace webrtc {
namespace {

std::atomic<int> g_instance_count{0};

// This limit bounds the resampled far end: at -0.5 a call of 160 samples becomes at most 321,
// which fits the 400 of kMaxResampledLen.
constexpr float kMinSkew = -0.5f;
constexpr float kMaxSkew = 1.0f;
constexpr int kSkewStartupCalls = 25;

// Copies n samples, replacing non-finite ones by zeros; true if any was.
bool copy_finite(float* dst, const float* src, int n) {
  return qk::dsp::copy_finite(dst, src, static_cast<size_t>(n)) > 0;
}

// Non-finite samples would stay in the filter, the spectra and the delay
// estimator for good: they are replaced by zeros and the filter starts
// again from the next block.
void note_input_fault(AecCore* core) {
  // process_block hands this flag to mdf_cancel_block by pointer. The warning is written once per
  // core, and aec_core_init does not clear its mark, so later faults reset the filter without a
  // log line.
  core->input_reset_request = 1;
  if (!core->input_fault_logged) {
    core->input_fault_logged = true;
    log_warn("aec: non-finite input samples replaced by zeros, echo filter reset");
  }
}

// |X| per bin of a 128-point transform in the library's layout.
void magnitude_spectrum(const float* fft, float* mag) {
  // The two real bins share the first pair of the transform: fft[0] is bin 0 and fft[1] is bin 64,
  // with (re, im) pairs from index 2 on. Bins 65 to 67 are padding and are zeroed first, because
  // the square root loop runs over all 68; mag must therefore hold kBinsPad values.
  float power[kBinsPad];
  for (int k = kBins; k < kBinsPad; ++k) power[k] = 0.0f;
  power[0] = fft[0] * fft[0];
  power[kBlockLen] = fft[1] * fft[1];
  for (int k = 1; k < kBlockLen; ++k) power[k] = fft[2 * k] * fft[2 * k] + fft[2 * k + 1] * fft[2 * k + 1];
  for (int k = 0; k < kBinsPad; ++k) mag[k] = sqrtf(power[k]);
}

float mean_square(const float* x, int n) {
  float energy = 0.0f;
  for (int i = 0; i < n; ++i) energy += x[i] * x[i];
  return energy / n;
}

// The maximum starts at kOffsetLevel and the minimum at its negation, so the first ratio that lies
// between them replaces both. WebRtcAec_GetMetrics compares against the same values to tell that
// nothing has been measured yet.
void init_stats(Stats* s) {
  s->instant = kOffsetLevel;
  s->average = kOffsetLevel;
  s->max = kOffsetLevel;
  s->min = -kOffsetLevel;
  s->sum = 0.0f;
  s->hisum = 0.0f;
  s->himean = kOffsetLevel;
  s->counter = 0;
  s->hicounter = 0;
}

// The minimum starts far above real signal powers, so the first positive frame mean replaces it.
void init_level(PowerLevel* level) {
  level->frame.Reset();
  level->average.Reset();
  level->min_level = 1e17f;
}

// A divergent fraction of -1 means that no window of observations has been completed yet; a
// measured fraction lies between 0 and 1.
void init_metrics(AecCore* core) {
  core->echo_block_count = 0;
  init_level(&core->far_level);
  init_level(&core->near_level);
  init_level(&core->linout_level);
  init_level(&core->nlpout_level);
  init_stats(&core->erl);
  init_stats(&core->erle);
  init_stats(&core->a_nlp);
  init_stats(&core->rerl);
  core->divergent_count = 0;
  core->divergent_occurrence = 0;
  core->divergent_fraction = -1.0f;
}

// Averages in two stages: block powers go into a frame mean, and each completed frame mean goes
// into the long average. The minimum of the frame means serves as a noise floor for the activity
// checks.
void add_level(PowerLevel* level, float power) {
  level->frame.Add(power);
  if (level->frame.EndOfBlock()) {
    const float frame_level = level->frame.mean;
    if (frame_level > 0) {
      // The floor drops at once to a lower frame but rises only 0.1 % per frame otherwise, so it
      // needs about 700 frames to double. Silent frames are kept out: a floor of zero could not
      // grow again by multiplication.
      if (frame_level < level->min_level)
        level->min_level = frame_level;
      else
        level->min_level *= 1.0f + 0.001f;
    }
    level->average.Add(frame_level);
  }
}

// 10 log10(numerator / denominator) into the statistics. Levels that are
// negative or not finite (only samples far outside 16-bit scale make them)
// carry no information; the update is skipped.
void update_log_ratio(Stats* m, float numerator, float denominator) {
  // The negated comparisons also catch NaN, for which every ordered comparison is false. One such
  // value in the sum would spoil the average until the next reset.
  if (!(numerator >= 0.0f) || !(denominator >= 0.0f) || !isfinite(numerator) ||
      !isfinite(denominator))
    return;
  // The small offset keeps the logarithm finite for a power of zero. Powers of 1000 over 10 give
  // 20 dB, and two zeros give 0 dB.
  const float log_num = log10f(numerator + 1e-10f);
  const float log_den = log10f(denominator + 1e-10f);
  m->instant = 10.0f * (log_num - log_den);
  if (m->instant > m->max) m->max = m->instant;
  if (m->instant < m->min) m->min = m->instant;
  m->counter++;
  m->sum += m->instant;
  m->average = m->sum / m->counter;
  // The average already includes the new value, so the first value never counts as high. Values of
  // 10 and then 20 give an average of 15 and a high mean of 20.
  if (m->instant > m->average) {
    m->hicounter++;
    m->hisum += m->instant;
    m->himean = m->hisum / m->hicounter;
  }
}

// Compares the frame means of the same stretch of signal before and after the linear stage. This
// relies on process_block adding one power per block to each level before it calls update_metrics.
void add_divergence_observation(AecCore* core) {
  const float near_level = core->near_level.frame.mean;
  const float level_increase = core->linout_level.frame.mean - near_level;
  // A factor of 40 in power is about 16 dB above the output's own floor; quieter frames still
  // count towards the window but cannot count as divergent.
  const bool output_active = core->nlpout_level.frame.mean > 40.0 * core->nlpout_level.min_level;
  // The linear stage should lower the level; allow 1 % of the near level
  // and some numerical slack before counting a divergence.
  if (output_active && level_increase > std::max(0.01 * near_level, 1.0))
    core->divergent_occurrence++;
  // The fraction changes only when a window is full, so readers see the last complete window and
  // not a partial count.
  if (++core->divergent_count == kDivergentWindow) {
    core->divergent_fraction = static_cast<float>(core->divergent_occurrence) / kDivergentWindow;
    core->divergent_count = 0;
    core->divergent_occurrence = 0;
  }
}

// Must run once per block, after all four levels have received that block's power, since the end
// of the far-end average is taken as the end of the others too.
void update_metrics(AecCore* core) {
  constexpr float kActThresholdNoisy = 8.0f;
  constexpr float kActThresholdClean = 40.0f;
  constexpr float kNoisyPower = 300000.0f;
  constexpr int kMinEchoBlocks = 100;  // half of the blocks of one average

  if (core->sup.echo_status) core->echo_block_count++;
  if (core->linout_level.frame.EndOfBlock()) add_divergence_observation(core);

  if (core->far_level.average.EndOfBlock()) {
    // A quiet floor demands a larger rise before the far end counts as active. A floor of 1000
    // needs an average above 40000, while a floor of 400000 needs only 3.2 million, a factor of 8.
    const float act = core->far_level.min_level < kNoisyPower ? kActThresholdClean
                                                                : kActThresholdNoisy;
    const float far_avg = core->far_level.average.mean;
    // Only in active far-end segments.
    if (core->echo_block_count > kMinEchoBlocks && core->far_level.frame.EndOfBlock() &&
        far_avg > act * core->far_level.min_level) {
      const float near_avg = core->near_level.average.mean;
      update_log_ratio(&core->erl, far_avg, near_avg);
      // Despite its name, a_nlp compares the near end with the linear output, so it leaves the
      // suppression out; erle includes it. Average powers of 1000 near, 100 linear and 10 final
      // give 10 dB for a_nlp and 20 dB for erle.
      update_log_ratio(&core->a_nlp, near_avg, core->linout_level.average.mean);
      update_log_ratio(&core->erle, near_avg, core->nlpout_level.average.mean);
    }
    core->echo_block_count = 0;
  }
}

// Reduces the histogram of block delays to a median, a spread and the share of delays outside the
// filter, then empties it, so each report covers only the estimates since the previous one.
void update_delay_metrics(AecCore* core) {
  const int lookahead = WebRtc_lookahead(core->delay_est);
  // One block is 8 ms at 8 kHz (rate_mult 1) and 4 ms per 16 kHz band (rate_mult 2).
  const int ms_per_block = kBlockLen / (core->rate_mult * 8);
  // Returning here also keeps the divisions by the estimate count below from dividing by zero.
  if (core->estimate_count == 0) {
    core->delay_median_ms = -1;
    core->delay_spread_ms = -1;
    core->poor_fraction = -1.0f;
    return;
  }
  // Walks the bins until more than half of the estimates are used up. With two estimates in bin 3
  // and three in bin 4, remaining goes 2, 0, -3, so the median is bin 4, or 16 ms at 4 ms per
  // block without lookahead.
  int remaining = core->estimate_count >> 1;
  int median = 0;
  for (int i = 0; i < kDelayHistoryBlocks; ++i) {
    remaining -= core->delay_histogram[i];
    if (remaining < 0) {
      median = i;
      break;
    }
  }
  core->delay_median_ms = (median - lookahead) * ms_per_block;

  int64_t l1_norm = 0;
  for (int i = 0; i < kDelayHistoryBlocks; ++i)
    l1_norm += static_cast<int64_t>(abs(i - median)) * core->delay_histogram[i];
  // The spread is the mean absolute distance from the median, rounded to whole blocks before
  // scaling. Five estimates with a total distance of 3 give (3 + 2) / 5 = 1 block.
  core->delay_spread_ms =
      static_cast<int>((l1_norm + core->estimate_count / 2) / core->estimate_count) * ms_per_block;

  // Delays the filter cannot cover: negative (non-causal) or beyond its length.
  int out_of_bounds = core->estimate_count;
  // With 20 filter blocks and no lookahead, bins 0 to 19 count as covered, which is 0 to 76 ms at
  // 4 ms per block.
  for (int i = lookahead; i < lookahead + core->filter_blocks; ++i)
    if (i >= 0 && i < kDelayHistoryBlocks) out_of_bounds -= core->delay_histogram[i];
  core->poor_fraction = static_cast<float>(out_of_bounds) / core->estimate_count;

  memset(core->delay_histogram, 0, sizeof core->delay_histogram);
  core->estimate_count = 0;
}

// Far-end buffer correction from the delay estimate, in blocks (negative
// moves the read position back, towards older far-end blocks).
int signal_based_delay_correction(AecCore* core) {
  int correction = 0;
  // Nothing is corrected during the first 1500 processing calls, 15 s when each call brings 160
  // samples at 16 kHz. After that, an estimate must differ from the last one applied and exceed
  // the quality floor.
  if (core->call_count >= kDelayCorrectionStartCalls) {
    const int last_delay = WebRtc_last_delay(core->delay_est);
    if (last_delay >= 0 && last_delay != core->last_applied_delay &&
        WebRtc_last_delay_quality(core->delay_est) > core->quality_floor) {
      const int delay = last_delay - WebRtc_lookahead(core->delay_est);
      // Leave delays the filter covers alone.
      const int upper_bound = core->filter_blocks * 3 / 4;
      if (delay <= 0 || delay > upper_bound) {
        const int available = static_cast<int>(WebRtc_available_read(core->far_blocks));
        // The move leaves a small positive delay for the filter. With a margin of 5, a delay of 30
        // blocks gives 5 - 30 = -25, and a delay of 0 gives 1. The margin then shrinks by one,
        // down to 1, even if the move is dropped below.
        correction = (delay > core->correction_margin ? core->correction_margin : 1) - delay;
        core->correction_margin = std::max(core->correction_margin - 1, 1);
        // With rate_mult 2, three blocks must stay readable after a forward move: 10 available
        // blocks allow a move of at most 7. A dropped move does not record its estimate, so the
        // same delay can be tried again on a later frame.
        if (correction > available - core->rate_mult - 1) {
          correction = 0;  // not enough far end buffered for this move
        } else {
          core->last_applied_delay = last_delay;
          ++core->correction_count;
        }
      }
    }
  }
  // Once a correction has been made, the floor climbs to the best quality seen, capped at 0.07,
  // and stays there until the next init. Later corrections thus need estimates that beat it.
  if (core->correction_count > 0) {
    const float quality =
        std::min(WebRtc_last_delay_quality(core->delay_est), kDelayQualityFloorMax);
    core->quality_floor = std::max(core->quality_floor, quality);
  }
  return correction;
}

// The previous and the current far-end block; the read position advances
// by one block. Missing blocks read as zeros.
void extract_far_extended_block(AecCore* core, float* ext) {
  // Stepping back one block before two single reads makes a net advance of one: from position 5
  // this returns blocks 4 and 5 and leaves position 6. Reading singly lets either half fall back
  // to zeros on its own.
  WebRtc_MoveReadPtr(core->far_blocks, -1);
  for (int half = 0; half < 2; ++half) {
    float* dst = ext + half * kBlockLen;
    void* ptr = nullptr;
    const size_t read = WebRtc_ReadBuffer(core->far_blocks, &ptr, dst, 1);
    if (read == 0)
      std::fill_n(dst, kBlockLen, 0.0f);
    else if (ptr != dst)
      memcpy(dst, ptr, kBlockLen * sizeof(float));
  }
}

// Expects far_ext and near_block to be filled by the caller, and leaves the suppressed bands in
// out_block and the linear output in lin_block. The order matters: the linear output feeds the
// suppression, and both come before the metrics that compare them.
void process_block(AecCore* core, int volume) {
  const float* far_new = core->far_ext + kBlockLen;
  const float* near0 = core->near_block[0];
  if (core->metrics_mode == 1) {
    add_level(&core->far_level, mean_square(far_new, kBlockLen));
    add_level(&core->near_level, mean_square(near0, kBlockLen));
  }

  if (core->delay_logging_on) {
    float fft[kBlockLen2];
    float abs_far[kBinsPad], abs_near[kBinsPad];
    memcpy(fft, core->far_ext, sizeof fft);
    aec_rdft_forward_128(fft);
    magnitude_spectrum(fft, abs_far);
    memcpy(fft, core->prev_near[0], kBlockLen * sizeof(float));
    memcpy(fft + kBlockLen, near0, kBlockLen * sizeof(float));
    aec_rdft_forward_128(fft);
    magnitude_spectrum(fft, abs_near);

    // The far spectrum goes in before the near spectrum of the same block, because the near-end
    // estimator searches the far-end history for its match.
    if (WebRtc_AddFarSpectrumFloat(core->delay_est_far, abs_far, kBins) == 0) {
      const int estimate = WebRtc_DelayEstimatorProcessFloat(core->delay_est, abs_near, kBins);
      if (estimate >= 0 && estimate < kDelayHistoryBlocks) {
        core->delay_histogram[estimate]++;
        core->estimate_count++;
      }
      // Automatic updates start only after WebRtcAec_GetDelayMetrics has been called once; until
      // then the histogram keeps collecting. Afterwards a window of 1250 estimates spans at least
      // 5 s at 4 ms per block.
      if (core->metrics_reported == 1 && core->estimate_count >= kDelayMetricsWindow)
        update_delay_metrics(core);
    }
  }

  float* e = core->lin_block[0];
  mdf_cancel_block(core->mdf, near0, far_new, e, &core->filter_reset_request,
                   &core->input_reset_request);
  for (int b = 1; b < kMaxBands; ++b) std::fill_n(core->lin_block[b], kBlockLen, 0.0f);
  if (core->metrics_mode == 1) add_level(&core->linout_level, mean_square(e, kBlockLen));

  // Previous and current near block are joined in the same layout as far_ext, so the suppression
  // sees both signals over the same pair of blocks.
  float near_ext[kBlockLen2];
  memcpy(near_ext, core->prev_near[0], kBlockLen * sizeof(float));
  memcpy(near_ext + kBlockLen, near0, kBlockLen * sizeof(float));
  suppress_block(core, near_ext, core->far_ext, e, core->out_block, volume);

  if (core->metrics_mode == 1) {
    add_level(&core->nlpout_level, mean_square(core->out_block[0], kBlockLen));
    update_metrics(core);
  }
  // Saved last, because the delay spectra and the suppression above still need the older block.
  memcpy(core->prev_near, core->near_block, sizeof core->prev_near);
}

// Needs at most 64 samples waiting in each buffer, since a second block must still fit into the
// 128. The frame loop keeps this: at most 48 wait when a frame starts, and two blocks are added
// only when none do.
void append_outputs(AecCore* core) {
  for (int b = 0; b < core->band_count; ++b)
    memcpy(&core->out_buf[b][core->out_count], core->out_block[b], kBlockLen * sizeof(float));
  core->out_count += kBlockLen;
  memcpy(&core->out2_buf[core->out2_count], core->lin_block[0], kBlockLen * sizeof(float));
  core->out2_count += kBlockLen;
}

}  // namespace

void aec_rdft_setup() {
  // A static local is initialised exactly once even when several threads create cores at the same
  // time, so the shared transform tables are not built twice.
  static const bool done = [] {
    aec_rdft_init();
    return true;
  }();
  (void)done;
}

// Builds the buffers and delay estimators but not the linear filter, which aec_core_init creates;
// a core therefore needs a successful init before it can process.
AecCore* aec_core_create() {
  AecCore* core = new (std::nothrow) AecCore;
  if (!core) return nullptr;
  aec_rdft_setup();
  suppress_init(&core->sup);
  core->far_blocks = WebRtc_CreateBuffer(kFarBlockBufferBlocks, kBlockLen * sizeof(float));
  if (!core->far_blocks) {
    log_fatal("Check failed: buffer_");
    aec_core_free(core);
    return nullptr;
  }
  core->delay_est_far = WebRtc_CreateDelayEstimatorFarend(kBins, kDelayHistoryBlocks);
  if (core->delay_est_far)
    core->delay_est = WebRtc_CreateDelayEstimator(core->delay_est_far, kDelayHistoryBlocks);
  // One check covers both estimator halves, as the near-end half is created only when the far-end
  // half exists.
  if (!core->delay_est) {
    aec_core_free(core);
    return nullptr;
  }
  // Delay-agnostic mode needs no lookahead.
  WebRtc_set_lookahead(core->delay_est, 0);
  return core;
}

// The near-end estimator was created from the far-end one, so it is freed first.
void aec_core_free(AecCore* core) {
  if (!core) return;
  WebRtc_FreeBuffer(core->far_blocks);
  if (core->delay_est) WebRtc_FreeDelayEstimator(core->delay_est);
  if (core->delay_est_far) WebRtc_FreeDelayEstimatorFarend(core->delay_est_far);
  mdf_state_destroy(core->mdf);
  delete core;
}

// Resets the signal state and makes a new filter, so the echo path is learnt again. The stored
// suppression power start survives. WebRtcAec_Init follows with aec_core_set_config, which
// replaces the modes set here.
int aec_core_init(AecCore* core, int rate) {
  core->core_rate = rate;
  core->band_count = rate == 8000 ? 1 : rate / 16000;
  memset(core->out_buf, 0, sizeof core->out_buf);
  memset(core->out2_buf, 0, sizeof core->out2_buf);
  core->out_count = kOutputStartFill;
  core->out2_count = kOutputStartFill;
  memset(core->near_buf, 0, sizeof core->near_buf);
  core->near_count = 0;
  memset(core->prev_near, 0, sizeof core->prev_near);
  WebRtc_InitBuffer(core->far_blocks);
  core->far_backlog = 0;

  if (WebRtc_InitDelayEstimatorFarend(core->delay_est_far) != 0) return -1;
  if (WebRtc_InitDelayEstimator(core->delay_est) != 0) return -1;
  core->delay_logging_on = 0;
  core->metrics_reported = 0;
  memset(core->delay_histogram, 0, sizeof core->delay_histogram);
  core->estimate_count = 0;
  core->delay_median_ms = -1;
  core->delay_spread_ms = -1;
  core->poor_fraction = -1.0f;

  // Estimates are acted on only from 0 up, so -2 can match none of them and the first good
  // estimate is not taken for a repeat.
  core->last_applied_delay = -2;
  core->correction_count = 0;
  core->correction_margin = kInitialCorrectionMargin;
  core->quality_floor = kDelayQualityFloorMin;
  core->filter_blocks = kFilterBlocks;
  // The echo is taken to last at most half the filter.
  WebRtc_set_allowed_offset(core->delay_est, kDelayAllowedOffset);
  WebRtc_enable_robust_validation(core->delay_est, 1);
  core->call_count = 0;

  core->nlp_mode = kAecNlpModerate;
  core->rate_mult = core->band_count > 1 ? 2 : rate / 8000;
  suppress_init(&core->sup, core->sup_power_start);
  core->filter_reset_request = 0;
  core->input_reset_request = 0;
  core->metrics_mode = 0;
  init_metrics(core);

  // The old filter goes before the new one is made, so repeated inits do not leak it. If creation
  // fails, mdf is null and the -1 makes WebRtcAec_Init mark the handle as uninitialised.
  mdf_state_destroy(core->mdf);
  core->mdf = mdf_state_create(kBlockLen, kFilterLength);
  if (!core->mdf) return -1;
  int mdf_rate = kMdfSampleRate;
  speex_echo_ctl(core->mdf, kMdfSetSamplingRate, &mdf_rate);
  return 0;
}

// Only stores the value; it reaches the suppression at the next aec_core_init.
void aec_core_set_power_start(AecCore* core, float start) { core->sup_power_start = start; }

void aec_core_set_config(AecCore* core, int nlp_mode, int metrics_mode, int delay_logging,
                         float div_psdw_th, float alpha_dts, float hnl_fb_idx_l,
                         float hnl_fb_idx_h) {
  core->nlp_mode = nlp_mode;
  core->metrics_mode = metrics_mode;
  // Each call with metrics on restarts the statistics, even if the mode does not change.
  if (core->metrics_mode) init_metrics(core);
  // The delay-agnostic mode needs the delay estimates, so logging is on.
  core->delay_logging_on = (delay_logging || core->delay_agnostic) ? 1 : 0;
  if (core->delay_logging_on) {
    // The count goes with the histogram: a median over a cleared histogram
    // with a stale count would be wrong.
    memset(core->delay_histogram, 0, sizeof core->delay_histogram);
    core->estimate_count = 0;
  }
  core->div_psdw_th = div_psdw_th;
  core->alpha_dts = alpha_dts;
  core->hnl_fb_idx_l = hnl_fb_idx_l;
  core->hnl_fb_idx_h = hnl_fb_idx_h;
}

void aec_core_buffer_far_block(AecCore* core, const float* block) {
  // When the buffer is full the oldest unread block is dropped, so the newest far end is kept.
  if (WebRtc_available_write(core->far_blocks) < 1) WebRtc_MoveReadPtr(core->far_blocks, 1);
  WebRtc_WriteBuffer(core->far_blocks, block, 1);
}

// Positive counts skip far-end blocks and negative ones bring older blocks back. The backlog
// follows the number of blocks really moved, which can be smaller than asked: one block forward
// takes off 64 samples, three back add 192.
int aec_core_adjust_far_buffer(AecCore* core, int blocks) {
  const int moved = WebRtc_MoveReadPtr(core->far_blocks, blocks);
  core->far_backlog -= moved * kBlockLen;
  return moved;
}

// Each 80-sample frame takes in the carried near samples, runs one or two blocks and delivers 80
// output samples. At frame starts near_count runs 0, 16, 32, 48 while out_count runs 48, 32, 16,
// 0, so their sum stays 48, the fixed delay of the output. n must be a multiple of 80.
void aec_core_process_frames(AecCore* core, const float* const* near, size_t n,
                             float* const* out, float* const* out2, int volume, int test_mode) {
  core->call_count++;
  const int bands = core->band_count;
  for (size_t j = 0; j < n; j += kFrameLen) {
    // At most rate_mult + 1 blocks are read per frame; make sure they exist.
    if (core->far_backlog < kFrameLen) aec_core_adjust_far_buffer(core, -(core->rate_mult + 1));

    if (test_mode) {
      const int correction = signal_based_delay_correction(core);
      // This move goes straight to the buffer and leaves far_backlog as it is, unlike moves
      // through aec_core_adjust_far_buffer.
      const int moved = WebRtc_MoveReadPtr(core->far_blocks, correction);
      // The division gives the blocks this frame will read: two when 48 samples are carried (128 /
      // 64), otherwise one.
      const int far_near_diff = static_cast<int>(WebRtc_available_read(core->far_blocks)) -
                                (core->near_count + kFrameLen) / kBlockLen;
      // The estimators are shifted by the blocks really moved, not by those requested, so that
      // their history matches the new read position.
      WebRtc_SoftResetDelayEstimator(core->delay_est, moved);
      WebRtc_SoftResetDelayEstimatorFarend(core->delay_est_far, moved);
      // A wrong estimate can leave too little far end for this frame.
      if (far_near_diff < 0) aec_core_adjust_far_buffer(core, far_near_diff);
    }

    bool fault = false;
    const int carried = core->near_count;
    extract_far_extended_block(core, core->far_ext);
    for (int b = 0; b < bands; ++b) {
      memcpy(core->near_block[b], core->near_buf[b], carried * sizeof(float));
      // The compound assignment does not short-circuit, so the remaining bands are still copied
      // after one has shown a fault.
      fault |= copy_finite(core->near_block[b] + carried, near[b] + j, kBlockLen - carried);
    }
    if (fault) note_input_fault(core);
    process_block(core, volume);
    append_outputs(core);

    // Every fourth frame yields two blocks: 48 carried samples need only 16 new ones, and the
    // other 64 fill a block of their own.
    if (carried == kNearBufferMax) {
      fault = false;
      extract_far_extended_block(core, core->far_ext);
      for (int b = 0; b < bands; ++b)
        fault |= copy_finite(core->near_block[b], near[b] + j + (kBlockLen - carried), kBlockLen);
      if (fault) note_input_fault(core);
      process_block(core, volume);
      append_outputs(core);
      core->near_count = 0;
    } else {
      // The remainder grows by 16 per frame: a frame that starts with 16 carried samples uses 48
      // of its 80 and keeps 32.
      core->near_count += kFrameLen - kBlockLen;
      const int keep = core->near_count;
      fault = false;
      for (int b = 0; b < bands; ++b)
        fault |= copy_finite(core->near_buf[b], near[b] + j + kFrameLen - keep, keep);
      if (fault) note_input_fault(core);
    }

    core->far_backlog -= kFrameLen;

    for (int b = 0; b < bands; ++b) {
      // A full frame is always there: 16 waiting samples plus one block make exactly 80, and an
      // empty buffer receives two blocks.
      memcpy(out[b] + j, core->out_buf[b], kFrameLen * sizeof(float));
      memmove(core->out_buf[b], core->out_buf[b] + kFrameLen,
              (core->out_count - kFrameLen) * sizeof(float));
    }
    core->out_count -= kFrameLen;
    memcpy(out2[0] + j, core->out2_buf, kFrameLen * sizeof(float));
    memmove(core->out2_buf, core->out2_buf + kFrameLen,
            (core->out2_count - kFrameLen) * sizeof(float));
    core->out2_count -= kFrameLen;
  }
}

// ---------------------------------------------------------------------------
// Handle interface.

void* WebRtcAec_Create() {
  // Each part is created only if the one before it succeeded, so the single check of the far
  // pre-buffer catches a failure at any step. The handle stays unusable until WebRtcAec_Init sets
  // its flag.
  AecInstance* self = new (std::nothrow) AecInstance;
  if (!self) return nullptr;
  self->core = aec_core_create();
  if (self->core) self->resampler = new (std::nothrow) AecResampler;
  if (self->resampler)
    self->far_pre_buf = WebRtc_CreateBuffer(kFarPreBufferSize, sizeof(float));
  if (!self->far_pre_buf) {
    WebRtcAec_Free(self);
    return nullptr;
  }
  self->init_flag = 0;
  g_instance_count.fetch_add(1, std::memory_order_relaxed);
  return self;
}

void WebRtcAec_Free(void* handle) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return;
  WebRtc_FreeBuffer(self->far_pre_buf);
  aec_core_free(self->core);
  delete self->resampler;
  delete self;
}

// Also puts the default settings back, so WebRtcAec_set_config has to be called after each Init
// and not before.
int WebRtcAec_Init(void* handle, int rate, int sound_card_rate) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return AEC_NULL_POINTER_ERROR;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    return AEC_BAD_PARAMETER_ERROR;
  self->rate = rate;
  if (sound_card_rate < 1 || sound_card_rate > 96000) return AEC_BAD_PARAMETER_ERROR;
  self->sound_card_rate = sound_card_rate;

  if (aec_core_init(self->core, rate) == -1) {
    // The core is half reset; it must not run until a successful Init.
    self->init_flag = 0;
    return AEC_UNSPECIFIED_ERROR;
  }
  self->resampler->Init(sound_card_rate);

  WebRtc_InitBuffer(self->far_pre_buf);
  // With 64 samples readable from the start, the first 64 new ones already complete a 128-sample
  // read.
  WebRtc_MoveReadPtr(self->far_pre_buf, -kBlockLen);  // every block read overlaps the last
  self->init_flag = kInitCheck;

  self->split_rate = (rate == 32000 || rate == 48000) ? 16000 : rate;
  // Sound card samples per band sample: a 48000 Hz card with 16 kHz bands gives 3.
  // WebRtcAec_Process uses it to scale the skew.
  self->rate_ratio = (sound_card_rate * 1.0f) / self->split_rate;
  self->split_factor = self->split_rate / 8000;
  self->reported_delay = 0;
  self->skew_frame_counter = 0;
  self->resample = kAecFalse;
  self->skew = 0.0f;
  self->far_started = 0;

  self->skew_mode = kAecFalse;
  aec_core_set_config(self->core, kAecNlpAggressive, kAecFalse, kAecFalse, 8.0f, 0.0f, 0.75f,
                      0.85f);
  return 0;
}

// The settings hold until the next Init. Passing them on restarts the metrics, and the delay
// histogram too when delay logging is on.
int WebRtcAec_set_config(void* handle, AecConfig config) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  if (config.skewMode != kAecFalse && config.skewMode != kAecTrue) return AEC_BAD_PARAMETER_ERROR;
  self->skew_mode = config.skewMode;
  if (config.nlpMode != kAecNlpConservative && config.nlpMode != kAecNlpModerate &&
      config.nlpMode != kAecNlpAggressive)
    return AEC_BAD_PARAMETER_ERROR;
  if (config.metricsMode != kAecFalse && config.metricsMode != kAecTrue)
    return AEC_BAD_PARAMETER_ERROR;
  if (config.delay_logging != kAecFalse && config.delay_logging != kAecTrue)
    return AEC_BAD_PARAMETER_ERROR;
  // The quantiles index the 65 sorted gains; outside [0, 1] (or NaN) they
  // would select no gain at all.
  if (!(config.hnlFbIdx_L >= 0.0f && config.hnlFbIdx_L <= 1.0f) ||
      !(config.hnlFbIdx_H >= 0.0f && config.hnlFbIdx_H <= 1.0f))
    return AEC_BAD_PARAMETER_ERROR;
  aec_core_set_config(self->core, config.nlpMode, config.metricsMode, config.delay_logging,
                      config.div_psdw_th, config.alpha_dts, config.hnlFbIdx_L, config.hnlFbIdx_H);
  return 0;
}

int WebRtcAec_GetBufferFarendError(void* handle, const float* far, size_t n) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!far || !self) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  // The limit of 160 also protects the fixed-size clean buffer in WebRtcAec_BufferFarend.
  if (n != 80 && n != 160) return AEC_BAD_PARAMETER_ERROR;
  return 0;
}

// Cleans the samples, resamples them if the last Process call found clock drift, and cuts them
// into blocks for the core. To have its far end available, a near-end frame should be processed
// after this call.
int WebRtcAec_BufferFarend(void* handle, const float* far, size_t n) {
  const int error = WebRtcAec_GetBufferFarendError(handle, far, n);
  if (error != 0) return error;
  AecInstance* self = static_cast<AecInstance*>(handle);
  AecCore* core = self->core;

  float clean[kMaxSamplesPerCall];
  if (copy_finite(clean, far, static_cast<int>(n))) note_input_fault(core);
  const float* samples = clean;
  size_t count = n;
  float resampled[kMaxResampledLen];
  if (self->skew_mode == kAecTrue && self->resample == kAecTrue) {
    self->resampler->ResampleLinear(clean, n, self->skew, resampled, &count);
    samples = resampled;
  }

  self->far_started = 1;
  // The backlog counts samples after resampling and includes those still waiting in the pre-buffer
  // for a full block.
  core->far_backlog += static_cast<int>(count);
  WebRtc_WriteBuffer(self->far_pre_buf, samples, count);

  // Blocks of 128 overlapping by 64; the newer half is the next far block.
  while (WebRtc_available_read(self->far_pre_buf) >= static_cast<size_t>(kBlockLen2)) {
    float tmp[kBlockLen2];
    void* ptr = nullptr;
    WebRtc_ReadBuffer(self->far_pre_buf, &ptr, tmp, kBlockLen2);
    aec_core_buffer_far_block(core, static_cast<const float*>(ptr) + kBlockLen);
    // Stepping back 64 creates the overlap. From 64 waiting samples, a call with 160 makes 224
    // readable, gives two blocks and leaves 96; the next call starts from 256 and gives three.
    // That is five blocks per 320 samples.
    WebRtc_MoveReadPtr(self->far_pre_buf, -kBlockLen);
  }
  return 0;
}

// Checks every pointer before touching any state, then updates the skew, aligns the far end and
// runs the core. A warning result still means that the output was produced. Only band 0 of out2 is
// written.
int WebRtcAec_Process(void* handle, const float* const* near, size_t band_count,
                      float* const* out, float* const* out2, size_t n, short delay_ms, int skew,
                      int volume, int test_mode) {
  (void)band_count;  // the instance's own band count applies
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!out || !self) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  if (n != 80 && n != 160) return AEC_BAD_PARAMETER_ERROR;
  AecCore* core = self->core;
  if (!near || !out2 || !out2[0]) return AEC_NULL_POINTER_ERROR;
  for (int b = 0; b < core->band_count; ++b)
    if (!near[b] || !out[b]) return AEC_NULL_POINTER_ERROR;
  if (delay_ms < 0) delay_ms = 0;

  int result = 0;
  // The stored delay lies between 10 and 510 ms: a report of 700 becomes 510 and a negative one
  // becomes 10.
  self->reported_delay = static_cast<int16_t>(std::min<int>(delay_ms, kMaxTrustedDelayMs) + 10);

  if (self->skew_mode == kAecTrue) {
    if (self->skew_frame_counter < kSkewStartupCalls) {
      self->skew_frame_counter++;
    } else {
      // A failed estimate counts as no drift, so this call goes on without resampling and only
      // reports the warning.
      if (self->resampler->GetSkew(skew, &self->skew) == -1) {
        self->skew = 0.0f;
        result = AEC_BAD_PARAMETER_WARNING;
      }
      // Divides the skew by the sound card samples expected per call. With a ratio of 3 and 160
      // samples that is 480, so a raw skew of 48 becomes 0.1. Drift below 0.1 % is ignored, and
      // the result takes effect at the next WebRtcAec_BufferFarend.
      self->skew /= self->rate_ratio * n;
      self->resample = (self->skew < 1.0e-3 && self->skew > -1.0e-3) ? kAecFalse : kAecTrue;
      self->skew = std::clamp(self->skew, kMinSkew, kMaxSkew);
    }
  }

  // The far end must not lag the near end: drop a far block when the
  // reported delay says it would.
  int current_delay = self->reported_delay * 8 * self->split_factor - core->far_backlog +
                      kFrameLen * self->split_factor;
  if (self->skew_mode == kAecTrue && self->resample == kAecTrue) current_delay -= 1;
  // For a 16 kHz band and a reported delay of 10 ms the sum is 160 - backlog + 160. A backlog of
  // 160 gives 160 and drops nothing; 300 gives 20, below one block, so a block goes. At most one
  // is dropped here per call.
  if (current_delay < kBlockLen) aec_core_adjust_far_buffer(core, 1);

  aec_core_process_frames(core, near, n, out, out2, volume, test_mode);
  return result;
}

int WebRtcAec_GetMetrics(void* handle, AecMetrics* metrics) {
  constexpr float kUpWeight = 0.7f;
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return -1;
  if (!metrics) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  const AecCore* core = self->core;

  // Mix of the average and the mean of the values above it.
  auto fill = [&](AecLevel* level, const Stats& s) {
    level->instant = static_cast<int>(s.instant);
    // With a high mean of 20 and an average of 15 this gives 0.7 * 20 + 0.3 * 15 = 18.5, cut to
    // 18. A single measurement has no high mean yet and still reports kOffsetLevel.
    if (s.himean > kOffsetLevel && s.average > kOffsetLevel)
      level->average = static_cast<int>(kUpWeight * s.himean + (1 - kUpWeight) * s.average);
    else
      level->average = kOffsetLevel;
    level->max = static_cast<int>(s.max);
    level->min = s.min < -kOffsetLevel ? static_cast<int>(s.min) : kOffsetLevel;
  };
  fill(&metrics->erl, core->erl);
  fill(&metrics->erle, core->erle);
  fill(&metrics->aNlp, core->a_nlp);
  // Return loss and canceller gain add up in dB. Only this combined average exists, so all four
  // rerl fields carry the same number.
  const int rerl = (metrics->erl.average > kOffsetLevel && metrics->erle.average > kOffsetLevel)
                       ? metrics->erl.average + metrics->erle.average
                       : kOffsetLevel;
  metrics->rerl.instant = metrics->rerl.average = metrics->rerl.max = metrics->rerl.min = rerl;
  metrics->divergent_filter_fraction = core->divergent_fraction;
  return 0;
}

int WebRtcAec_GetDelayMetrics(void* handle, int* median, int* std, float* fraction_poor_delays) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self || !median || !std || !fraction_poor_delays) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  AecCore* core = self->core;
  if (!core->delay_logging_on) return AEC_UNSUPPORTED_FUNCTION_ERROR;
  // Only the first call after Init computes here. Later calls return the stored values, which
  // process_block renews after each full window, so frequent polling does not cut the windows
  // short.
  if (core->metrics_reported == 0) {
    update_delay_metrics(core);
    core->metrics_reported = 1;
  }
  *median = core->delay_median_ms;
  *std = core->delay_spread_ms;
  *fraction_poor_delays = core->poor_fraction;
  return 0;
}

int WebRtcAec_get_echo_status(void* handle, int* status) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self || !status) return AEC_NULL_POINTER_ERROR;
  if (self->init_flag != kInitCheck) return AEC_UNINITIALIZED_ERROR;
  *status = self->core->sup.echo_status;
  return 0;
}

// The core still belongs to the handle, and the pointer is dead after WebRtcAec_Free.
AecCore* WebRtcAec_aec_core(void* handle) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  return self ? self->core : nullptr;
}

// Counts free samples in the far pre-buffer only, not room in the core's block buffer.
int WebRtcAec_GetLeftBufferSize(void* handle) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return 0;
  return static_cast<int>(WebRtc_available_write(self->far_pre_buf));
}

// Drops only samples not yet cut into blocks; the core's far-end blocks, its backlog count and the
// filter stay as they are.
void WebRtcAec_CleanBuffer(void* handle) {
  AecInstance* self = static_cast<AecInstance*>(handle);
  if (!self) return;
  WebRtc_InitBuffer(self->far_pre_buf);
}

}  // namespace webrtc
