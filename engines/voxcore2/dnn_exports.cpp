// The DNN mask noise suppressor and the STFT framing, exported under their
// plain names; the code lives in qk_dnnmask and qk_engine_common.
#include "engine_log.h"
#include "qorvak_voxcore2_dnn.h"

void dnn_ns_reset(DnnNsState* state, int samplerate) {
  qk::dnn::dnn2_reset(state, samplerate, nullptr, front_log_print);
}

void dnn_ns_set_param(DnnNsState* state, int samplerate, int type, float value) {
  qk::dnn::dnn2_set_param(state, samplerate, type, value);
}

int dnn_ns_run(DnnNsState* state, int samplerate, const float* spec1, const float* spec2, float* out) {
  return qk::dnn::dnn2_run(state, samplerate, spec1, spec2, out);
}

using QKFramingFeature = QorvakFeature;
using QKFramingSynthesis = SyntheticState;
#include "stft_framing_exports.h"
