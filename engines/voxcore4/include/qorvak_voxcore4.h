// qorvak_voxcore4: four-microphone speech front end. Takes 10 ms of 48 kHz
// audio from four microphones and two echo references as 16-bit samples
// and returns enhanced 16 kHz speech as floats on the 16-bit scale, one
// beamformer block (1 to 5 frames of 160 samples) at a time.
//
// Calling order: qorvak_aiot_init, write the public fields,
// qorvak_aiot_config, then per frame qorvak_aiot_test (and
// resampler_16_48_spx on each 160 output samples for 48 kHz);
// qorvak_aiot_free last. The names are those of qorvak_voxcore2 with
// other layouts: a program that uses both loads them separately.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QK_VOXCORE4_API __attribute__((visibility("default")))
#else
#define QK_VOXCORE4_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct AiotState;

#define QK_VOXCORE4_MODEL_PATH_LEN 263

typedef struct AiotHandle {
  struct AiotState* state;
  uint8_t aec_en;             // echo canceller on/off
  uint8_t aecnlp_en;          // its residual-echo stage
  float aec_alpha_dtd;        // double-talk smoothing, 0..1
  uint8_t bf_en;              // beamformer (and first S1M pass) on/off
  int32_t bf_process_frames;  // frames per beamformer block, 1..5
  int32_t bf_mode;            // 0 full beamformer, 1 floored mask
  float bf_scale;             // post-mask floor, 0..1
  float bf_smooth_a[3];       // target smoothing; applied when finite and in 0..1
  float bf_smooth_b[3];       // noise smoothing; same rule
  uint8_t ns_en;              // second S1M pass on/off
  float mask_min;             // 0..1, stored in both S1M passes
  uint8_t agc_en;             // gain stage on/off
  float agc_maxgain;          // gain of the gain stage in dB
  uint8_t eq_en;              // kept; this engine has no equaliser
  char model_path[QK_VOXCORE4_MODEL_PATH_LEN];  // S1M model file, NUL-terminated
} AiotHandle;

// New engine with the defaults written, or null (logged) when it cannot be
// made. model_path is left for the caller.
QK_VOXCORE4_API AiotHandle* qorvak_aiot_init(void);
// Applies the public fields; clamped values are written back.
QK_VOXCORE4_API void qorvak_aiot_config(AiotHandle* aiot);
// mic: 4 x 480 planar, ref: 2 x 480 planar. Returns 1 when a beamformer
// block completed and out holds qorvak_aiot_get_beam_frame_len samples;
// 0 otherwise, with those samples of out zeroed. down16k (or null): the
// six channels at 16 kHz, 160 each.
QK_VOXCORE4_API int qorvak_aiot_test(AiotHandle* aiot, const int16_t* mic, const int16_t* ref, float* out,
                                     int16_t* down16k);
// Four microphones (interleaved when `interleaved` is 1, else planar),
// len must be 1920; out: 160 samples. 1 after a frame, 0 for a wrong len.
QK_VOXCORE4_API int qorvak_aiot_process(AiotHandle* aiot, const int16_t* in, int len, void* unused, int16_t* out,
                                        int interleaved);
QK_VOXCORE4_API void qorvak_aiot_reset(AiotHandle* aiot);
QK_VOXCORE4_API void qorvak_aiot_beam_reset(AiotHandle* aiot);
QK_VOXCORE4_API int qorvak_aiot_get_beam_frame_len(AiotHandle* aiot);
// Both names do nothing and return 1.
QK_VOXCORE4_API int qorvak_aiot_beam_process(void);
QK_VOXCORE4_API int qorvak_aiot_aec_process(void);
// 160 samples at 16 kHz -> 480 at 48 kHz when enable is 1; otherwise
// nothing.
QK_VOXCORE4_API void resampler_16_48(AiotHandle* aiot, const int16_t* in, int16_t* out, int enable);
QK_VOXCORE4_API void resampler_16_48_spx(AiotHandle* aiot, const float* in, float* out, int enable);
QK_VOXCORE4_API void qorvak_aiot_free(AiotHandle* aiot);  // null is ignored

#ifdef __cplusplus
}  // extern "C"
#endif
