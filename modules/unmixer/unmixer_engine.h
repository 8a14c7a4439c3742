// The voice-separation engine of qorvak_unmixer: one 10 ms frame of two
// microphones and the reference at 48 kHz in, two channels at 48 kHz out.
// At 16 kHz it high-passes the microphones, cancels the reference's echo
// in each with its own canceller and, while the reference is silent,
// separates the two echo-cancelled channels (30 ms later); while the
// reference carries speech it passes them on as they are.
//
// Calling order: qorvak_aiot_init, write every configuration field,
// qorvak_aiot_config, then qorvak_aiot_process per frame; qorvak_aiot_free.
#pragma once

#include <cstdint>

#include "qk_export.h"

// This engine's own record (the speech engines have others of the same
// name); the state pointer comes first.
struct AiotHandle {
  void* state;
  int32_t aec_nlpMode;  // low 16 bits reach the cancellers
  float aec_alpha_dts;
  float aec_hnlFbIdx_L;
  float aec_hnlFbIdx_H;
  float bf_alpha;  // forgetting factor of the separation's covariances
  float bf_gamma;
  float bf_chgamma;
  int32_t bf_chfrq;  // Hz; kept as the bin bf_chfrq / 25
  int32_t vad_mode;  // 0 .. 3
  float alpha_y12;
  float band_edge;  // degrees; kept in radians
  float gamma_post;
  float cohth;
};

namespace qk::unmixer {

inline constexpr int kFrame48 = 480;
inline constexpr int kFrame16 = 160;

// The engine under its exported names; the module calls these so that it
// never binds to another library's functions of the same names.
AiotHandle* engine_init(float dis);  // null when memory runs out
void engine_config(AiotHandle* aiot);
int engine_process(AiotHandle* aiot, const float* near, const float* far, float* out);
void engine_free(AiotHandle* aiot);

// Reference samples (16-bit scale) as the detector's 16-bit input:
// truncated towards zero and saturated; non-finite values become 0.
void to_pcm16(const float* x, int n, int16_t* out);

}  // namespace qk::unmixer

extern "C" {
QK_EXPORT AiotHandle* qorvak_aiot_init(float dis);
QK_EXPORT void qorvak_aiot_config(AiotHandle* aiot);
// near: 2 x 480 planar; far: reference, channel 0's 480 samples are used;
// out: 2 x 480 planar; all on the +-1 scale. Returns 1.
QK_EXPORT int qorvak_aiot_process(AiotHandle* aiot, const float* near, const float* far, float* out);
QK_EXPORT void qorvak_aiot_free(AiotHandle* aiot);  // null is ignored
}
