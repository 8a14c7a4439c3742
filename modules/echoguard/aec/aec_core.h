// Echo canceller with a handle interface of plain functions: far end in and
// near end through, 10 ms at a time, at 8, 16, 32 or 48 kHz (the high bands
// of 32 and 48 kHz split into 16 kHz bands by the caller). Each call gives
// the echo-suppressed signal in every band and the output of the linear
// (adaptive filter) stage of the lowest band. Samples are floats at 16-bit
// scale. All results are 0 or one of the codes below.
//
// The functions live in namespace webrtc: the system's libwebrtc exports an
// older canceller with the same names as C functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

namespace webrtc {

enum {
  AEC_UNSPECIFIED_ERROR = 12000,           // the core or the resampler failed to initialise
  AEC_UNSUPPORTED_FUNCTION_ERROR = 12001,  // delay metrics asked while delay logging is off
  AEC_UNINITIALIZED_ERROR = 12002,
  AEC_NULL_POINTER_ERROR = 12003,
  AEC_BAD_PARAMETER_ERROR = 12004,
  AEC_BAD_PARAMETER_WARNING = 12050,  // processed, but no skew estimate was available
};

enum { kAecNlpConservative = 0, kAecNlpModerate, kAecNlpAggressive };
enum { kAecFalse = 0, kAecTrue };

// Passed by value; the layout is fixed because callers fill it field by field.
struct AecConfig {
  int16_t nlpMode;      // kAecNlpConservative .. kAecNlpAggressive
  int16_t skewMode;     // kAecFalse / kAecTrue
  int16_t metricsMode;  // kAecFalse / kAecTrue
  int32_t delay_logging;
  float div_psdw_th;  // stored only
  float alpha_dts;    // stored only
  float hnlFbIdx_L;   // suppression quantile at playback volume <= 80, in [0, 1]
  float hnlFbIdx_H;   // suppression quantile at playback volume > 80, in [0, 1]
};

struct AecLevel {
  int instant;
  int average;
  int max;
  int min;
};

struct AecMetrics {
  AecLevel rerl;  // residual echo return loss
  AecLevel erl;   // echo return loss
  AecLevel erle;  // echo return loss enhancement
  AecLevel aNlp;  // attenuation of the linear stage
  float divergent_filter_fraction;
};

struct AecCore;

// New instance (uninitialised); null when memory runs out.
QK_EXPORT void* WebRtcAec_Create();
QK_EXPORT void WebRtcAec_Free(void* handle);  // null is ignored

// rate: 8000, 16000, 32000 or 48000; sound_card_rate: 1 .. 96000.
// Resets everything and applies the default configuration.
QK_EXPORT int WebRtcAec_Init(void* handle, int rate, int sound_card_rate);
QK_EXPORT int WebRtcAec_set_config(void* handle, AecConfig config);

// n far-end samples of the lowest band, n = 80 or 160.
QK_EXPORT int WebRtcAec_BufferFarend(void* handle, const float* far, size_t n);
QK_EXPORT int WebRtcAec_GetBufferFarendError(void* handle, const float* far, size_t n);

// One 10 ms call. near/out: band pointers (lowest first) of n samples each;
// the instance processes the bands of its rate whatever band_count says.
// out2[0] receives the linear-stage output of the lowest band. near and out
// may be the same arrays. volume: playback volume 0..100; test_mode non-zero
// enables the signal-based delay correction of the far-end buffer.
QK_EXPORT int WebRtcAec_Process(void* handle, const float* const* near, size_t band_count,
                                float* const* out, float* const* out2, size_t n, short delay_ms,
                                int skew, int volume, int test_mode);

QK_EXPORT int WebRtcAec_GetMetrics(void* handle, AecMetrics* metrics);
QK_EXPORT int WebRtcAec_GetDelayMetrics(void* handle, int* median, int* std,
                                        float* fraction_poor_delays);
QK_EXPORT int WebRtcAec_get_echo_status(void* handle, int* status);
QK_EXPORT AecCore* WebRtcAec_aec_core(void* handle);

// Samples that can still be written into the far-end pre-buffer.
QK_EXPORT int WebRtcAec_GetLeftBufferSize(void* handle);
// Empties the far-end pre-buffer.
QK_EXPORT void WebRtcAec_CleanBuffer(void* handle);

}  // namespace webrtc
