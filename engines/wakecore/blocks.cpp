#include "blocks.h"

#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "hop_window.h"

using namespace qk::wake;

namespace {

template <class T>
T* alloc_block(const char* failure) {
  auto* st = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (!st) front_log_print("%s", failure);
  return st;
}

// Keeps the transform a block already has (a reset keeps it).
QorvakFftSetup* keep_or_make(QorvakFftSetup* fft) {
  if (fft) return fft;
  fft = Qorvak_spxfft_init(2 * kFrame);
  if (!fft) front_log_print("Init spx_fft error!");
  return fft;
}

}  // namespace

// ---- Separation ----------------------------------------------------------

BssState* arrayProcessBSS_create() {
  auto* st = alloc_block<BssState>("bss Init error\n");
  if (st) arrayProcessBSS_init(st);
  return st;
}

void arrayProcessBSS_init(BssState* st) {
  std::memset(st->delayed, 0, sizeof st->delayed);
  st->alpha = 0.999f;
  st->gamma = 0.2f;
}

void arrayProcessBSS_free(BssState* st) { std::free(st); }

int arrayProcessBSS_process(BssState* st, const float* in, float* spec_out, float* out) {
  std::memcpy(out, st->delayed, sizeof st->delayed);
  std::memcpy(st->delayed, in, sizeof st->delayed);
  if (spec_out) std::memset(spec_out, 0, 2 * kBins * 2 * sizeof(float));
  return 0;
}

// ---- Spectral suppression ------------------------------------------------

CnsState* arrayProcessCNS_create() {
  auto* st = alloc_block<CnsState>("ns Init error\n");
  if (st) arrayProcessCNS_init(st);
  return st;
}

void arrayProcessCNS_init(CnsState* st) {
  st->fft = keep_or_make(st->fft);
  std::memset(st->hist, 0, sizeof st->hist);
  std::memset(st->overlap, 0, sizeof st->overlap);
  for (float& m : st->mask) m = 1.0f;
  st->mask[kBins - 1] = 0.0f;
  st->mask_min = 0.5f;
  st->ns_enabled = 1;
}

void arrayProcessCNS_free(CnsState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int arrayProcessCNS_process(CnsState* st, const float* in, float* spec_masked, float* out, float* spec_floored,
                            float /*gain*/, float* mask_out, int /*run*/) {
  if (!st->fft) {
    std::memcpy(out, in, kFrame * sizeof(float));
    std::memset(spec_masked, 0, kBins * 2 * sizeof(float));
    std::memset(spec_floored, 0, kBins * 2 * sizeof(float));
    for (int b = 0; b < kBins; ++b) mask_out[b] = 1.0f;
    return 1;
  }
  qk::eng::analyse_hop(st->fft, st->hist, in, kFrame, st->frame, spec_masked);
  std::memcpy(spec_floored, spec_masked, kBins * 2 * sizeof(float));
  if (!st->ns_enabled) {
    std::memcpy(out, in, kFrame * sizeof(float));
    for (int b = 0; b < kBins; ++b) mask_out[b] = 1.0f;
    return 1;
  }
  // Bins 0..159 take the mask (and the floor); bin 160 passes unchanged.
  const float* m = st->mask;
  for (int b = 0; b < kBins - 1; ++b) {
    const float f = m[b] > st->mask_min ? m[b] : st->mask_min;
    spec_masked[2 * b] *= m[b];
    spec_masked[2 * b + 1] *= m[b];
    spec_floored[2 * b] *= f;
    spec_floored[2 * b + 1] *= f;
  }
  std::memcpy(mask_out, m, kBins * sizeof(float));
  Qorvak_spx_check_nan(st->fft, spec_masked, "cns");
  qk::eng::synthesise_hop(st->fft, spec_masked, kFrame, st->frame, st->overlap, out);
  return 0;
}

// ---- Gain control ----------------------------------------------------------

AgcState* meetingSpeakAGC_create() {
  auto* st = alloc_block<AgcState>("aec Init error\n");
  if (st) meetingSpeakAGC_init(st);
  return st;
}

void meetingSpeakAGC_init(AgcState* st) {
  st->fft = keep_or_make(st->fft);
  std::memset(st->overlap, 0, sizeof st->overlap);
  st->agc_enabled = 1;
  st->max_gain = 8.0f;
}

void meetingSpeakAGC_free(AgcState* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

int meetingSpeakAGC_process(AgcState* st, const float* spec, const float* /*mask*/, const float* /*psd*/,
                            float* spec_out, float* out) {
  std::memcpy(spec_out, spec, kBins * 2 * sizeof(float));
  if (!st->fft) {
    std::memset(out, 0, kFrame * sizeof(float));
    return 1;
  }
  qk::eng::synthesise_hop(st->fft, spec_out, kFrame, st->frame, st->overlap, out);
  return 1;
}
