// The STFT framing's exported feature_* and synthetic_* functions, the same
// wrappers in every engine that exports them (the code: stft_framing.h).
//
// Definitions, not declarations: included once, in the export source of
// each such engine, after its public header has declared the functions and
// after the engine has named its records QKFramingFeature (QorvakFeature or
// QorvakFeature4) and QKFramingSynthesis (SyntheticState or
// SyntheticState4).
#pragma once

#include "stft_framing.h"

void feature_set_sample_rate(QKFramingFeature* f, int rate) { qk::eng::feature_set_sample_rate(f, rate); }
void feature_reset(QKFramingFeature* f, int rate) { qk::eng::feature_reset(f, rate); }
int feature_push_one_frame(QKFramingFeature* f, const float* x) { return qk::eng::feature_push_one_frame(f, x); }
void feature_apply_mask(QKFramingFeature* f, const float* mask, int zero_nyquist, float exponent) {
  qk::eng::feature_apply_mask(f, mask, zero_nyquist, exponent);
}
int feature_pop_one_frame(QKFramingFeature* f) { return qk::eng::feature_pop_one_frame(f); }
void feature_apply_win(QKFramingFeature* f, float* x) { qk::eng::feature_apply_win(f, x); }
void synthetic_set_sample_rate(QKFramingSynthesis* s, int rate) { qk::eng::synthetic_set_sample_rate(s, rate); }
void synthetic_reset(QKFramingSynthesis* s, int rate) { qk::eng::synthetic_reset(s, rate); }
void synthetic_write(QKFramingSynthesis* s, const float* y) { qk::eng::synthetic_write(s, y); }
