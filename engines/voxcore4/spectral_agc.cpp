// The meeting-speech gain-control record kept by the four-microphone
// engine, with its enable flag.
#include <cstdlib>

#include "blocks.h"

SpectralAgc4* spectralAgc4_create() {
  auto* st = static_cast<SpectralAgc4*>(std::calloc(1, sizeof(SpectralAgc4)));
  if (!st) {
    front_log_print("spectralAgc4_create: out of memory\n");
    return nullptr;
  }
  meetingSpeakAGC_init(&st->agc);
  st->enable = 1;
  return st;
}

void spectralAgc4_reset(SpectralAgc4* st) {
  meetingSpeakAGC_reset(&st->agc);
  st->enable = 1;
}

void spectralAgc4_free(SpectralAgc4* st) {
  if (!st) return;
  Qorvak_spxfft_destroy(st->agc.fft);
  std::free(st);
}
