// The STFT framing, exported under its plain names; the code lives in
// qk_engine_common.
#include "qorvak_wakecore_dnn.h"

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
