// Stand-ins for the four-microphone echo canceller and the S1M network
// front end, which the engine calls at fixed places of its chain. The
// canceller passes the microphones through as it does when switched off;
// no S1M model ever loads, so the chain passes the signal at those places.
#include <cstdlib>
#include <cstring>

#include "blocks.h"

using namespace qk::vc4;

MdfEcho4* mdfEcho_create() {
  auto* st = static_cast<MdfEcho4*>(std::calloc(1, sizeof(MdfEcho4)));
  if (!st) {
    front_log_print("aec Init error\n");
    return nullptr;
  }
  st->aec_en = 1;
  st->aecnlp_en = 1;
  return st;
}

int mdfEcho_process(MdfEcho4*, const float* mic, const float*, float* linear_out, float* out, float* gain) {
  std::memcpy(linear_out, mic, sizeof(float) * kMics * kFrame);
  std::memcpy(out, mic, sizeof(float) * kMics * kFrame);
  for (int k = 0; k < kBins; ++k) gain[k] = 1.0f;
  return 1;
}

void mdfEcho_reset(MdfEcho4* st) { st->aec_en = 1; }

void mdfEcho_free(MdfEcho4* st) { std::free(st); }

S1mState* s1m_load_model(const char*) { return nullptr; }
int s1m_process_frame(S1mState* st, const float* in, float* spectrum_out, float* out) { return 0; }
void s1m_reset(S1mState*) {}
void s1m_set_enabled(S1mState*, int) {}
void s1m_set_mask_min(S1mState*, float) {}
void s1m_free(S1mState*) {}
