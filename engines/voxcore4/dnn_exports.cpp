// The type-5 DNN mask noise suppressor and the 512-point STFT framing,
// exported under their plain names; the code lives in qk_dnnmask and
// qk_engine_common.
#include "engine_log.h"
#include "qorvak_voxcore4_dnn.h"

void dnn_ns_reset(DnnNs5State* state, int samplerate) {
  qk::dnn::dnn5_reset(state, samplerate, nullptr, front_log_print);
}

void dnn_ns_set_param(DnnNs5State* state, int samplerate, int type, float value) {
  qk::dnn::dnn5_set_param(state, samplerate, type, value);
}

int dnn_ns_run(DnnNs5State* state, int samplerate, const float* spec1, const float* spec2, float* out) {
  return qk::dnn::dnn5_run(state, samplerate, spec1, spec2, out);
}

using QKFramingFeature = QorvakFeature4;
using QKFramingSynthesis = SyntheticState4;
#include "stft_framing_exports.h"
