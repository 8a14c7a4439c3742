// Prototypes of the C helpers exported by Debian's libwebrtc-audio-processing
// (0.3) that the echo canceller uses: the ring buffer, the binary delay
// estimator and the 128-point real FFT. The package ships no header for
// them, so they are declared here once; legacy_api_test.cpp checks each one
// against the library's behaviour.
#pragma once

#include <stddef.h>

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

}  // extern "C"
