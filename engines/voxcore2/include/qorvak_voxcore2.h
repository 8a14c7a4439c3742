// qorvak_voxcore2: two-microphone speech front end. Takes 10 ms of 48 kHz
// microphone and echo-reference audio (floats on the 16-bit scale, full
// scale 32768) and returns 160 samples of cleaned speech at 16 kHz.
//
// Calling order: qorvak_aiot_init, write the ten public fields,
// qorvak_aiot_config, then per frame qorvak_aiot_test (and
// resampler_16_48_spx for 48 kHz output); qorvak_aiot_free last.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QK_VOXCORE2_API __attribute__((visibility("default")))
#else
#define QK_VOXCORE2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct AiotState;

typedef struct AiotHandle {
  struct AiotState* state;
  uint8_t aec_en;           // nonzero: MDF canceller, 0: alternative canceller
  uint8_t aecnlp_en;        // residual-echo stage of the MDF canceller
  float residualecho_min;   // residual-echo floor of both cancellers
  float bf_alpha;           // forgetting factor of the source separation
  float bf_gamma;           // shape parameter of the source separation
  uint8_t ffns_en;          // third noise-suppression pass
  uint8_t agc_en;           // gain control
  uint8_t eq_en;            // output equaliser
  float mask_min;           // mask floor of the third pass, 0..1
  float agc_maxgain;        // maximum gain of the gain control
} AiotHandle;

// New engine, or null (logged) when memory runs out. Public fields unset.
QK_VOXCORE2_API AiotHandle* qorvak_aiot_init(void);
// Applies the public fields; mask_min is clamped to 0..1 in the handle.
QK_VOXCORE2_API void qorvak_aiot_config(AiotHandle* aiot);
// mic: microphone 0's 480 samples then microphone 1's; ref likewise for
// the two references. out: 160 samples at 16 kHz. opt16k (or null): the
// four channels at 16 kHz before the high-pass (mic 0, mic 1, ref 0,
// ref 1). Returns 1.
QK_VOXCORE2_API int qorvak_aiot_test(AiotHandle* aiot, const float* mic, const float* ref, float* out,
                                     float* opt16k);
// 160 samples at 16 kHz -> 480 at 48 kHz when enable is 1; otherwise
// nothing.
QK_VOXCORE2_API void resampler_16_48_spx(AiotHandle* aiot, const float* in, float* out, int enable);
QK_VOXCORE2_API void resampler_16_48(AiotHandle* aiot, const short* in, short* out, int enable);
QK_VOXCORE2_API void qorvak_aiot_reset(AiotHandle* aiot);
QK_VOXCORE2_API void qorvak_aiot_free(AiotHandle* aiot);  // null is ignored
QK_VOXCORE2_API int qorvak_aiot_aec_process(AiotHandle* aiot, const short* in, void* unused1, void* unused2,
                                            int interleaved, int rate48);
QK_VOXCORE2_API int qorvak_aiot_beam_process(AiotHandle* aiot, const float* mics, const float* presence,
                                             void* unused, short* out, int up48);

#ifdef __cplusplus
}  // extern "C"
#endif
