/*
 * Runs the shared echo canceller at 16 kHz with one band, 160 samples per call. Each process call
 * buffers the far end before it handles the microphone frame, so the reference for a frame is
 * already in place when its echo is removed.
 */
#include "unmixer_bench_canceller.h"

#include <vector>

#include "aec_core.h"
#include "aec_core_internal.h"

namespace unmixbench {

struct Canceller {
  void* h;
  // Takes Process's second output, which the caller never gets.
  std::vector<float> lin = std::vector<float>(160);
};

Canceller* canceller_create() {
  auto* c = new Canceller{webrtc::WebRtcAec_Create()};
  webrtc::aec_core_set_power_start(webrtc::WebRtcAec_aec_core(c->h), 0.0f);
  webrtc::WebRtcAec_Init(c->h, 16000, 16000);
  webrtc::AecConfig cfg{};
  cfg.nlpMode = 0;
  cfg.div_psdw_th = 8.0f;
  cfg.alpha_dts = 0.9f;
  cfg.hnlFbIdx_L = 0.8f;
  cfg.hnlFbIdx_H = 0.85f;
  webrtc::WebRtcAec_set_config(c->h, cfg);
  return c;
}

void canceller_free(Canceller* c) {
  if (!c) return;
  webrtc::WebRtcAec_Free(c->h);
  delete c;
}

void canceller_process(Canceller* c, const float* far, const float* mic, float* out) {
  webrtc::WebRtcAec_BufferFarend(c->h, far, 160);
  const float* near[1] = {mic};
  float* o[1] = {out};
  float* l[1] = {c->lin.data()};
  webrtc::WebRtcAec_Process(c->h, near, 1, o, l, 160, 0, 0, 0, 1);
}

}  // namespace unmixbench
