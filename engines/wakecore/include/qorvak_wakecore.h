// qorvak_wakecore: two-microphone front end of the keyword detector. Takes
// 10 ms at 16 kHz of two microphones and two echo references (floats in
// -1..1) and returns 160 samples of one cleaned channel in the same range.
//
// Calling order: qorvak_aiot_init, write the configuration fields,
// qorvak_aiot_config, then per frame qorvak_aiot_test; qorvak_aiot_reset
// (then qorvak_aiot_config again) at will; qorvak_aiot_free last.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QK_WAKECORE_API __attribute__((visibility("default")))
#else
#define QK_WAKECORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct WakeAiotState;

typedef struct AiotHandle {
  struct WakeAiotState* state;
  uint8_t aecnlp_en;    // residual-echo suppressor of the echo canceller
  float aec_alpha_dtd;  // double-talk smoothing of the suppressor, 0..1
  float bf_alpha;       // forgetting factor of the separation, 0.99..1
  float bf_gamma;       // shape parameter of the separation, 0..1
  uint8_t ns_en;        // noise suppression of the output path
  float mask_min;       // mask floor of the output path, 0..1
  uint8_t agc_en;       // gain control
  float agc_maxgain;    // maximum gain of the gain control
} AiotHandle;

// New engine with the default fields (not yet applied), or null when
// memory runs out.
QK_WAKECORE_API AiotHandle* qorvak_aiot_init(void);
// Clamps the fields in the record and applies them.
QK_WAKECORE_API void qorvak_aiot_config(AiotHandle* aiot);
// in: 640 floats, microphone 0, microphone 1, reference 0, reference 1 as
// four blocks of 160 (interleaved other than 1) or 160 groups of four
// (interleaved 1). out: 160 floats. kws_frame_count: the detector's frame
// count (0 or 1 right after a detection). Returns 1, or 0 when len is not
// 640 (nothing changes then).
QK_WAKECORE_API int qorvak_aiot_test(AiotHandle* aiot, const float* in, int len, float* out, int interleaved,
                                     int kws_frame_count);
// The second frame path: the short-block echo canceller, the mask of the
// output suppressor, the beamformer and the gain control. Same layout,
// length rule and result as qorvak_aiot_test.
QK_WAKECORE_API int qorvak_aiot_process(AiotHandle* aiot, const float* in, int len, float* out, int interleaved);
QK_WAKECORE_API void qorvak_aiot_reset(AiotHandle* aiot);
QK_WAKECORE_API void qorvak_aiot_free(AiotHandle* aiot);  // null is ignored

#ifdef __cplusplus
}  // extern "C"
#endif
