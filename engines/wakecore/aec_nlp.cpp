#include "aec_nlp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "hop_window.h"
#include "qk_lsa.h"

using namespace qk::wake;

namespace {

constexpr int kFrame = 160;
constexpr int kHalf = 80;
constexpr int kBins = 161;

constexpr float kLevelStart = 1e7f;
constexpr float kLevelLeast = 600.0f;
// Block powers are smoothed over about ten blocks (40 ms): the residue of a
// working filter can outweigh a quiet block of the microphone for a moment
// when the far end pauses, but not the microphone's level.
constexpr float kLevelSmooth = 0.9f;
// One block counts at most this much.
constexpr float kExcessCap = 1.0f;

float block_power(const float* x) {
  float s = 0.0f;
  for (int i = 0; i < kAecNlpBlock; ++i) s += x[i] * x[i];
  return s / kAecNlpBlock;
}

// A filter that adds more than it removes has diverged: the output's level
// above the microphone's, relative to the microphone's, summed over the
// last blocks. Output that is not a number counts in full.
bool diverging(AecNlpState* st, int m, const float* mic, const float* out) {
  AecNlpLevel& lv = st->level[m];
  lv.mic = kLevelSmooth * lv.mic + (1.0f - kLevelSmooth) * block_power(mic);
  lv.out = kLevelSmooth * lv.out + (1.0f - kLevelSmooth) * block_power(out);
  float excess = (lv.out - lv.mic) / (lv.mic + lv.least);
  if (!(excess >= 0.0f)) excess = std::isnan(excess) ? kExcessCap : 0.0f;
  st->excess[m][st->excess_at] = std::min(excess, kExcessCap);
  float sum = 0.0f;
  for (float v : st->excess[m]) sum += v;
  return sum > kAecNlpDivergenceSum;
}

void reset_divergence_test(AecNlpState* st, int m) {
  st->level[m] = AecNlpLevel{kLevelStart, kLevelStart, kLevelLeast};
  std::fill_n(st->excess[m], kAecNlpDivergenceBlocks, 0.0f);
}

qk::echo::MdfOptions filter_options() {
  qk::echo::MdfOptions o;
  o.mics = 1;
  o.refs = 2;
  o.blocks = kAecNlpPartitions;
  o.frame = kAecNlpBlock;
  o.divergence_line = qk::echo::kMdfResetLine;
  o.nan_tag = "Yfb";
  return o;
}

void filter_block(AecNlpState* st, const float* mic, const float* ref0, const float* ref1) {
  for (int m = 0; m < 2; ++m) {
    const float* mics[1] = {mic + m * kAecNlpBlock};
    const float* refs[2] = {ref0, ref1};
    float* outs[1] = {st->queue[m] + st->queued};
    // A filter that went back to its start values by itself has nothing
    // left to clear.
    if (qk::echo::mdf_process(st->filter[m], mics, refs, outs) == qk::echo::MdfResult::kReset)
      reset_divergence_test(st, m);
    else if (diverging(st, m, mics[0], outs[0]))
      st->diverged[m] = 1;
  }
  st->excess_at = (st->excess_at + 1) % kAecNlpDivergenceBlocks;
  st->queued += kAecNlpBlock;
}

// Feeds n new samples per channel (mic and ref planar with stride kFrame)
// into the block assembly, filtering every complete block.
void feed(AecNlpState* st, const float* ref, const float* mic, int at, int n) {
  while (n > 0) {
    const int take = std::min(n, kAecNlpBlock - st->pending);
    for (int c = 0; c < 2; ++c) {
      std::memcpy(st->pending_mic[c] + st->pending, mic + c * kFrame + at, take * sizeof(float));
      std::memcpy(st->pending_ref[c] + st->pending, ref + c * kFrame + at, take * sizeof(float));
    }
    st->pending += take;
    at += take;
    n -= take;
    if (st->pending == kAecNlpBlock) {
      float mic_blocks[2 * kAecNlpBlock];
      std::memcpy(mic_blocks, st->pending_mic[0], sizeof st->pending_mic[0]);
      std::memcpy(mic_blocks + kAecNlpBlock, st->pending_mic[1], sizeof st->pending_mic[1]);
      filter_block(st, mic_blocks, st->pending_ref[0], st->pending_ref[1]);
      st->pending = 0;
    }
  }
}

void suppress(AecNlpState* st, const float* mic, float* out) {
  if (!st->fft) {  // no transform: the filter output stands
    for (int m = 0; m < 2; ++m) std::memcpy(out + m * kFrame, st->filtered[m], kFrame * sizeof(float));
    return;
  }
  qk::echo::ResidualGainOptions opt;
  opt.e1 = &qk::lsa::e1_gsl;
  for (int m = 0; m < 2; ++m) {
    qk::eng::analyse_hop(st->fft, st->mic_hist[m], mic + m * kFrame, kFrame, st->frame, st->M[m]);
    qk::eng::analyse_hop(st->fft, st->out_hist[m], st->filtered[m], kFrame, st->frame, st->Q[m]);
  }
  for (int m = 0; m < 2; ++m) {
    qk::echo::residual_gain_update(&st->gain[m], st->Q[m], st->M[m], opt);
    if (st->diverged[m]) {
      qk::echo::mdf_reset(st->filter[m]);
      reset_divergence_test(st, m);
      st->diverged[m] = 0;
      st->clears[m] += 1;
    }
    // The shared gain is an amplitude gain already (the root of the power gain).
    const float* G = st->gain[m].G;
    for (int k = 0; k < kBins; ++k) {
      st->Q[m][2 * k] *= G[k];
      st->Q[m][2 * k + 1] *= G[k];
    }
  }
  for (int m = 0; m < 2; ++m) {
    char tag[18];
    std::snprintf(tag, sizeof tag, "error_spec %d", m);
    Qorvak_spx_check_nan(st->fft, st->Q[m], tag);
    qk::eng::synthesise_hop(st->fft, st->Q[m], kFrame, st->frame, st->overlap[m], out + m * kFrame);
  }
}

}  // namespace

AecNlpState* aecNlp_create() {
  auto* st = static_cast<AecNlpState*>(std::calloc(1, sizeof(AecNlpState)));
  if (st) {
    st->filter[0] = qk::echo::mdf_create(filter_options());
    st->filter[1] = qk::echo::mdf_create(filter_options());
  }
  if (!st || !st->filter[0] || !st->filter[1]) {
    front_log_print("aec Init error\n");
    aecNlp_free(st);
    return nullptr;
  }
  st->fft = Qorvak_spxfft_init(320);
  if (!st->fft) front_log_print("Init nlp_fft_table spx_fft error!\n");
  aecNlp_init(st);
  return st;
}

void aecNlp_init(AecNlpState* st) {
  st->frame_count = 0;
  std::memset(st->pending_mic, 0, sizeof st->pending_mic);
  std::memset(st->pending_ref, 0, sizeof st->pending_ref);
  st->pending = 0;
  std::memset(st->queue, 0, sizeof st->queue);
  st->queued = kAecNlpDelay;
  for (int m = 0; m < 2; ++m) {
    qk::echo::mdf_reset(st->filter[m]);
    st->diverged[m] = 0;
    reset_divergence_test(st, m);
    qk::echo::residual_gain_init(&st->gain[m], 0.3f);
  }
  st->excess_at = 0;
  std::memset(st->mic_tail, 0, sizeof st->mic_tail);
  std::memset(st->mic_hist, 0, sizeof st->mic_hist);
  std::memset(st->out_hist, 0, sizeof st->out_hist);
  std::memset(st->overlap, 0, sizeof st->overlap);
}

void aecNlp_free(AecNlpState* st) {
  if (!st) return;
  qk::echo::mdf_free(st->filter[0]);
  qk::echo::mdf_free(st->filter[1]);
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int aecNlp_process(AecNlpState* st, const float* ref, const float* mic, float* out, int /*flag*/) {
  st->frame_count += 1;
  for (int h = 0; h < 2; ++h) {
    feed(st, ref, mic, h * kHalf, kHalf);
    // Every half hands out 80 samples: 48 held after init keep the queue
    // from running dry.
    for (int m = 0; m < 2; ++m) {
      std::memcpy(st->filtered[m] + h * kHalf, st->queue[m], kHalf * sizeof(float));
      std::memmove(st->queue[m], st->queue[m] + kHalf, (st->queued - kHalf) * sizeof(float));
    }
    st->queued -= kHalf;
  }
  // The suppressor compares the filter output with the microphone it came
  // from: the microphone takes the block assembly's delay as well.
  for (int m = 0; m < 2; ++m) {
    float* a = st->aligned + m * kFrame;
    std::memcpy(a, st->mic_tail[m], kAecNlpDelay * sizeof(float));
    std::memcpy(a + kAecNlpDelay, mic + m * kFrame, (kFrame - kAecNlpDelay) * sizeof(float));
    std::memcpy(st->mic_tail[m], mic + m * kFrame + kFrame - kAecNlpDelay, kAecNlpDelay * sizeof(float));
  }
  suppress(st, st->aligned, out);
  return 1;
}
