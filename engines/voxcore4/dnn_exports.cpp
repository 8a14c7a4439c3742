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

void feature_set_sample_rate(QorvakFeature4* f, int rate) { qk::eng::feature_set_sample_rate(f, rate); }
void feature_reset(QorvakFeature4* f, int rate) { qk::eng::feature_reset(f, rate); }
int feature_push_one_frame(QorvakFeature4* f, const float* x) { return qk::eng::feature_push_one_frame(f, x); }
void feature_apply_mask(QorvakFeature4* f, const float* mask, int zero_nyquist, float exponent) {
  qk::eng::feature_apply_mask(f, mask, zero_nyquist, exponent);
}
int feature_pop_one_frame(QorvakFeature4* f) { return qk::eng::feature_pop_one_frame(f); }
void feature_apply_win(QorvakFeature4* f, float* x) { qk::eng::feature_apply_win(f, x); }
void synthetic_set_sample_rate(SyntheticState4* s, int rate) { qk::eng::synthetic_set_sample_rate(s, rate); }
void synthetic_reset(SyntheticState4* s, int rate) { qk::eng::synthetic_reset(s, rate); }
void synthetic_write(SyntheticState4* s, const float* y) { qk::eng::synthetic_write(s, y); }
