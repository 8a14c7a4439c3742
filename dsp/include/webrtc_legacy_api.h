// Prototypes of the C functions exported by Debian's
// libwebrtc-audio-processing (0.3) that the system calls directly: the ring
// buffer, the binary delay estimator and the 128-point real FFT (echo
// canceller), the voice-activity detector, the fixed-ratio 16-bit
// resamplers of the signal-processing library and the legacy gain control
// (speech engines). The
// package ships no header for them, so they are declared here once; the
// echo canceller's legacy_api_test.cpp and dsp's webrtc_legacy_api_test.cpp
// check each one against the library's behaviour.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Ring buffer of fixed-size elements. Reading and writing never block; a
// read may hand out a pointer into the buffer (data_ptr) or copy into data.
struct RingBuffer;
RingBuffer* WebRtc_CreateBuffer(size_t element_count, size_t element_size);
void WebRtc_InitBuffer(RingBuffer* handle);  // empties and zeroes
void WebRtc_FreeBuffer(void* handle);
size_t WebRtc_ReadBuffer(RingBuffer* handle, void** data_ptr, void* data, size_t element_count);
size_t WebRtc_WriteBuffer(RingBuffer* handle, const void* data, size_t element_count);
// Moves the read position by element_count (negative rewinds), limited to
// what can be read or rewound; returns the elements actually moved.
int WebRtc_MoveReadPtr(RingBuffer* handle, int element_count);
size_t WebRtc_available_read(const RingBuffer* handle);
size_t WebRtc_available_write(const RingBuffer* handle);

// Binary-spectrum delay estimator: a far-end history shared by one or more
// near-end estimators.
void* WebRtc_CreateDelayEstimatorFarend(int spectrum_size, int history_size);
void WebRtc_FreeDelayEstimatorFarend(void* handle);
int WebRtc_InitDelayEstimatorFarend(void* handle);
void WebRtc_SoftResetDelayEstimatorFarend(void* handle, int delay_shift);
int WebRtc_AddFarSpectrumFloat(void* handle, const float* far_spectrum, int spectrum_size);

void* WebRtc_CreateDelayEstimator(void* farend_handle, int max_lookahead);
void WebRtc_FreeDelayEstimator(void* handle);
int WebRtc_InitDelayEstimator(void* handle);
int WebRtc_SoftResetDelayEstimator(void* handle, int delay_shift);
int WebRtc_set_history_size(void* handle, int history_size);
int WebRtc_history_size(const void* handle);
int WebRtc_set_lookahead(void* handle, int lookahead);
int WebRtc_lookahead(void* handle);
int WebRtc_set_allowed_offset(void* handle, int allowed_offset);
int WebRtc_get_allowed_offset(const void* handle);
int WebRtc_enable_robust_validation(void* handle, int enable);
int WebRtc_is_robust_validation_enabled(const void* handle);
// Returns the delay in blocks, -1 while unknown, -2 on error.
int WebRtc_DelayEstimatorProcessFloat(void* handle, const float* near_spectrum, int spectrum_size);
int WebRtc_last_delay(void* handle);
float WebRtc_last_delay_quality(void* handle);

// 128-point real FFT, in place. Forward output: a[0] = X0, a[1] = X64,
// a[2k], a[2k+1] = Re Xk, -Im Xk (the imaginary part has the opposite sign
// of the usual e^(-i...) transform). inverse(forward(a)) = 64 a.
// aec_rdft_init selects the kernels and must run before the first transform.
void aec_rdft_init(void);
void aec_rdft_forward_128(float* a);
void aec_rdft_inverse_128(float* a);

// Voice-activity detector. Process takes 10, 20 or 30 ms at 8, 16, 32 or
// 48 kHz and returns 1 for voice, 0 for none, -1 on error; set_mode takes
// 0 (least aggressive) to 3.
struct WebRtcVadInst;
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);

// Fixed 3:1 and 1:3 resamplers on 16-bit samples, 10 ms per call
// (480 <-> 160 samples). The caller owns the state records and the working
// memory: 496 words for the down-sampler, 336 for the up-sampler.
struct WebRtcSpl_State48khzTo16khz {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
};
struct WebRtcSpl_State16khzTo48khz {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
};
inline constexpr int kWebRtcSplDownTmpWords = 496;
inline constexpr int kWebRtcSplUpTmpWords = 336;
void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out,
                                    WebRtcSpl_State48khzTo16khz* state, int32_t* tmpmem);
void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state);
void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out,
                                    WebRtcSpl_State16khzTo48khz* state, int32_t* tmpmem);
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state);

// The signal-processing library picks its kernels (maximum search, scaling,
// ...) at run time: until WebRtcSpl_Init has run, those entry points are
// null. The voice-activity detector calls it on creation; the gain control
// does not.
void WebRtcSpl_Init(void);

// Legacy gain control. Modes: 0 unchanged, 1 adaptive analog, 2 adaptive
// digital, 3 fixed digital. Process takes 10 ms per call in num_bands
// bands of `samples` each (80 at 8 kHz, 160 at 16, 32 and 48 kHz) and
// returns 0, or -1 on error; set_config rejects a target level outside
// 0..31 and a limiter flag above 1. Nothing works before Init.
enum { kAgcModeUnchanged = 0, kAgcModeAdaptiveAnalog, kAgcModeAdaptiveDigital, kAgcModeFixedDigital };
typedef struct {
  int16_t targetLevelDbfs;    // dB below full scale
  int16_t compressionGaindB;  // dB
  uint8_t limiterEnable;      // 0 or 1
} WebRtcAgcConfig;
void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
int WebRtcAgc_get_config(void* agcInst, WebRtcAgcConfig* config);
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t num_bands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);

}  // extern "C"
