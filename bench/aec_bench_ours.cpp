/*
 * Wraps one canceller handle in an owning struct that is created, fed 10 ms calls and then freed.
 */
#include "aec_bench_ours.h"

#include <cstdio>

#include "aec_core.h"

namespace aecbench {

struct Ours {
  void* handle;
};

Ours* ours_create(int rate) {
  void* h = webrtc::WebRtcAec_Create();
  if (!h || webrtc::WebRtcAec_Init(h, rate, rate) != 0) {
    std::fprintf(stderr, "our canceller failed to initialise\n");
    webrtc::WebRtcAec_Free(h);
    return nullptr;
  }
  return new Ours{h};
}

void ours_free(Ours* ours) {
  // The benchmark's reset frees before its first create, when the pointer is still null.
  if (!ours) return;
  webrtc::WebRtcAec_Free(ours->handle);
  delete ours;
}

void ours_process(Ours* ours, const float* far, const float* mic, float* out, float* lin) {
  // Far end first, so this call's echo reference is buffered before its microphone block.
  webrtc::WebRtcAec_BufferFarend(ours->handle, far, 160);
  const float* near[1] = {mic};
  float* outs[1] = {out};
  float* lins[1] = {lin};
  webrtc::WebRtcAec_Process(ours->handle, near, 1, outs, lins, 160, 0, 0, 50, 0);
}

}  // namespace aecbench
