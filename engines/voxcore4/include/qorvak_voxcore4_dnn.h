// qorvak_voxcore4's DNN mask noise suppressor and STFT framing exports
// (C++ callers; the records are plain memory owned by the caller).
//
// DnnNs5State (type 5): reset before use (dnn_ns_reset, 16000 Hz for the
// engine). spec1 and spec2 hold 257 bins of the 512-point grid, out (and
// spec1) rate / 1000 * 16 + 1 bins; out receives the spec1 of two calls
// earlier, the frame the mask belongs to. After each dnn_ns_run, mask_out
// holds the 257 mask values and post_gain_out the post-filter gains (one
// per bin of the hop). Spectra are interleaved (real, imaginary) pairs.
//
// QorvakFeature4 / SyntheticState4: 50 % overlap STFT with the square-root
// Hann window, frames of two hops (hop 128, 256, 512, 768 at 8, 16, 32 and
// 48 kHz; 8 kHz has no transform). feature_push_one_frame also keeps a
// comfort-noise spectrum. The names of these exports are those of
// qorvak_voxcore2 with other layouts: a program that uses both loads them
// separately.
#pragma once

#include "qk_dnn_ns5.h"
#include "qorvak_voxcore4.h"
#include "stft_framing.h"

using DnnNs5State = qk::dnn::DnnNs5State;

extern "C" {

QK_VOXCORE4_API void dnn_ns_reset(DnnNs5State* state, int samplerate);
QK_VOXCORE4_API void dnn_ns_set_param(DnnNs5State* state, int samplerate, int type, float value);
QK_VOXCORE4_API int dnn_ns_run(DnnNs5State* state, int samplerate, const float* spec1, const float* spec2,
                               float* out);

QK_VOXCORE4_API void feature_set_sample_rate(QorvakFeature4* f, int rate);
QK_VOXCORE4_API void feature_reset(QorvakFeature4* f, int rate);
QK_VOXCORE4_API int feature_push_one_frame(QorvakFeature4* f, const float* x);
QK_VOXCORE4_API void feature_apply_mask(QorvakFeature4* f, const float* mask, int zero_nyquist, float exponent);
QK_VOXCORE4_API int feature_pop_one_frame(QorvakFeature4* f);
QK_VOXCORE4_API void feature_apply_win(QorvakFeature4* f, float* x);
QK_VOXCORE4_API void synthetic_set_sample_rate(SyntheticState4* s, int rate);
QK_VOXCORE4_API void synthetic_reset(SyntheticState4* s, int rate);
QK_VOXCORE4_API void synthetic_write(SyntheticState4* s, const float* y);

}  // extern "C"
