// The engine's separation block: the shared online IVA with this engine's
// settings.
#include <cstdlib>

#include "blocks.h"

using namespace qk::vc2;

BssState* arrayProcessBSS_create() {
  BssState* st = qk::eng::iva_create(kSpeechIva, "bss Init error\n");
  // A state without its transform is freed here, so a caller gets either a state that has one or
  // null, and qorvak_aiot_init gives up on null.
  if (st && !st->fft) {
    std::free(st);
    return nullptr;
  }
  return st;
}

void arrayProcessBSS_init(BssState* st) { qk::eng::iva_init(st, kSpeechIva); }

// Reset runs the same init with the same settings.
void arrayProcessBSS_reset(BssState* st) { arrayProcessBSS_init(st); }

void arrayProcessBSS_free(BssState* st) { qk::eng::iva_free(st); }

int arrayProcessBSS_process(BssState* st, float* in, float* spec_out, float* out) {
  return qk::eng::iva_process(st, in, spec_out, out);
}
