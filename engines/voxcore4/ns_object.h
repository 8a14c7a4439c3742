// The four-microphone task's noise-suppression object: one channel at
// 16 kHz, 10 ms per call, 320-point frames at hop 160, gains from the
// type-5 DNN mask network (mode other than 0, floored at 0.5) or from the
// OM-LSA suppressor (mode 0), spectrum weighted and resynthesised.
#pragma once

#include "qk_dnn_ns5.h"
#include "qk_omlsa.h"
#include "speex_fft.h"

namespace qk::vc4 {
inline constexpr int kNsFrame = 160;
inline constexpr int kNsBins = 161;
}  // namespace qk::vc4

struct NsState {
  qk::dnn::DnnNs5State dnn;  // reset for 16000 Hz at creation
  qk::omlsa::OmlsaState* omlsa;
  QorvakFftSetup* fft;
  float analysis[qk::vc4::kNsFrame];  // the previous call's input
  float overlap[qk::vc4::kNsFrame];   // second half of the previous windowed inverse
  float mask_floor;                   // 0.5
  float window[qk::vc4::kNsBins];     // sin(pi n / 320), n = 0..160, read mirrored above
};

// New object, or null ("ns Init error\n" in the engine log) when out of
// memory. Without a transform setup ("Init spx_fft error!") the object
// passes its input through unchanged.
NsState* arrayProcessNS_create();
void arrayProcessNS_free(NsState* st);  // null is ignored
// in: 160 samples on the 16-bit scale; out_spec: 161 complex bins; out:
// 160 samples; unused: ignored; gain: 161 values; mode: 0 OM-LSA, other
// values the DNN mask. Unit gains give the input one call late.
void arrayProcessNS_process(NsState* st, const float* in, float* out_spec, float* out, float unused, float* gain,
                            int mode);
