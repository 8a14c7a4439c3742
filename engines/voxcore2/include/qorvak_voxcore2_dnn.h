// qorvak_voxcore2's DNN mask noise suppressor and STFT framing exports
// (C++ callers; the records are plain memory owned by the caller).
//
// DnnNsState: reset before use (dnn_ns_reset at 16000 Hz for the engines);
// after each dnn_ns_run, mask_out holds the 161 mask values and
// post_gain_out the post-filter gains (one per bin of the hop). Spectra
// are interleaved (real, imaginary) float pairs.
//
// QorvakFeature / SyntheticState: 50 % overlap STFT with the square-root
// Hann window, frames of two hops (hop 80, 160, 320, 480 at 8, 16, 32 and
// 48 kHz); the caller builds the consecutive two-hop frames.
#pragma once

#include "qk_dnn_ns2.h"
#include "qorvak_voxcore2.h"
#include "stft_framing.h"

using DnnNsState = qk::dnn::DnnNsState;

extern "C" {

QK_VOXCORE2_API void dnn_ns_reset(DnnNsState* state, int samplerate);
QK_VOXCORE2_API void dnn_ns_set_param(DnnNsState* state, int samplerate, int type, float value);
QK_VOXCORE2_API int dnn_ns_run(DnnNsState* state, int samplerate, const float* spec1, const float* spec2,
                               float* out);

QK_VOXCORE2_API void feature_set_sample_rate(QorvakFeature* f, int rate);
QK_VOXCORE2_API void feature_reset(QorvakFeature* f, int rate);
QK_VOXCORE2_API int feature_push_one_frame(QorvakFeature* f, const float* x);
QK_VOXCORE2_API void feature_apply_mask(QorvakFeature* f, const float* mask, int zero_nyquist, float exponent);
QK_VOXCORE2_API int feature_pop_one_frame(QorvakFeature* f);
QK_VOXCORE2_API void feature_apply_win(QorvakFeature* f, float* x);
QK_VOXCORE2_API void synthetic_set_sample_rate(SyntheticState* s, int rate);
QK_VOXCORE2_API void synthetic_reset(SyntheticState* s, int rate);
QK_VOXCORE2_API void synthetic_write(SyntheticState* s, const float* y);

}  // extern "C"
