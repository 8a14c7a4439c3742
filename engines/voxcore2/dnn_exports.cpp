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

void feature_set_sample_rate(QorvakFeature* f, int rate) { qk::eng::feature_set_sample_rate(f, rate); }
void feature_reset(QorvakFeature* f, int rate) { qk::eng::feature_reset(f, rate); }
int feature_push_one_frame(QorvakFeature* f, const float* x) { return qk::eng::feature_push_one_frame(f, x); }
void feature_apply_mask(QorvakFeature* f, const float* mask, int zero_nyquist, float exponent) {
  qk::eng::feature_apply_mask(f, mask, zero_nyquist, exponent);
}
int feature_pop_one_frame(QorvakFeature* f) { return qk::eng::feature_pop_one_frame(f); }
void feature_apply_win(QorvakFeature* f, float* x) { qk::eng::feature_apply_win(f, x); }
void synthetic_set_sample_rate(SyntheticState* s, int rate) { qk::eng::synthetic_set_sample_rate(s, rate); }
void synthetic_reset(SyntheticState* s, int rate) { qk::eng::synthetic_reset(s, rate); }
void synthetic_write(SyntheticState* s, const float* y) { qk::eng::synthetic_write(s, y); }
