// Pass-through stand-ins for the combined noise suppressor and the gain
// control. They keep the interfaces and settings
// the frame chain uses, so the chain runs end to end until the real
// blocks replace them.
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "engine_log.h"

using namespace qk::vc2;

namespace {

// alloc_block with the 320-point transform; null if either is missing.
template <class T>
T* alloc_fft_block(const char* failure) {
  T* st = alloc_block<T>(failure);
  if (!st) return nullptr;
  st->fft = Qorvak_spxfft_init(320);
  if (!st->fft) {
    front_log_print("Init spx_fft error!");
    std::free(st);
    return nullptr;
  }
  return st;
}

template <class T>
void free_fft_block(T* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->fft);
  std::free(st);
}

}  // namespace

CnsState* arrayProcessCNS_create() {
  auto* st = alloc_fft_block<CnsState>("cns Init error\n");
  if (st) arrayProcessCNS_reset(st);
  return st;
}
void arrayProcessCNS_reset(CnsState* st) {
  st->mask_floor = 0.1f;
  std::memset(st->hist, 0, sizeof st->hist);
}
void arrayProcessCNS_free(CnsState* st) { free_fft_block(st); }
// Gain 1 everywhere: the gain signal is the input, the gain spectrum the
// windowed spectrum of the input's last 320 samples.
int arrayProcessCNS_process(CnsState* st, const float* in, const float*, float, CnsOutput* out) {
  analyse_hop(st->fft, st->hist, in, kFrame, st->frame, out->gain_spec);
  std::memcpy(out->gain_signal, in, kFrame * sizeof(float));
  std::memcpy(out->floored_signal, in, kFrame * sizeof(float));
  for (float& m : out->mask) m = 1.0f;
  return 0;
}

MeetingAgc* meetingSpeakAGC_create() {
  auto* st = alloc_fft_block<MeetingAgc>("agc Init error\n");
  if (st) meetingSpeakAGC_reset(st);
  return st;
}
void meetingSpeakAGC_reset(MeetingAgc* st) {
  st->max_gain = 6.0f;
  std::memset(st->syn_hist, 0, sizeof st->syn_hist);
}
void meetingSpeakAGC_free(MeetingAgc* st) { free_fft_block(st); }
// Unity gain: resynthesises the windowed frame by overlap-add, which gives
// the chain's signal back one hop (160 samples) later.
int meetingSpeakAGC_process(MeetingAgc* st, const float* bins, const float*, float* out) {
  synthesise_hop(st->fft, bins, kFrame, st->frame, st->syn_hist, out);
  return 0;
}
