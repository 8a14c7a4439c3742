// The DNN mask noise suppressor as qorvak_litenr exports it (the same
// operations as the two-microphone engine's); its log lines go to standard
// output as "QORVAK_NS_FRONT: <text>".
#pragma once

#include "ModuleApi.h"
#include "qk_dnn_ns2.h"

using DnnNsState = qk::dnn::DnnNsState;

// 8000: "unsupport 8k samplerate" and nothing else; otherwise the network
// and the band post-filter are reset for the rate and mask_out and
// post_gain_out are set (16000, 32000, 48000).
QK_API void dnn_ns_reset(DnnNsState* state, int sample_rate);
// One frame of spectrum + aux (161 bins); spectrum copied into out.
QK_API int dnn_ns_run(DnnNsState* state, int sample_rate, const float* spectrum, const float* aux, float* out);
// Types 0-7: the post-filter's decay and sensitivity words; any other type
// is logged as an error. Ignored at 8000 Hz.
QK_API void dnn_ns_set_param(DnnNsState* state, int sample_rate, int type, float value);
