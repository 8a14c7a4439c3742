// The suppressor's three operations, from the one library that holds it
// (qk_dnnmask), logging through this library's own engine log, which never
// opens a file here.
#include "LiteNrDnn.h"
#include "engine_log.h"

QK_API void dnn_ns_reset(DnnNsState* state, int sample_rate) {
  qk::dnn::dnn2_reset(state, sample_rate, &qk::dnn::dnn2_litenr_tables(), front_log_print);
}

QK_API int dnn_ns_run(DnnNsState* state, int sample_rate, const float* spectrum, const float* aux, float* out) {
  return qk::dnn::dnn2_run(state, sample_rate, spectrum, aux, out);
}

QK_API void dnn_ns_set_param(DnnNsState* state, int sample_rate, int type, float value) {
  if (state == nullptr || sample_rate == 8000) return;
  if (type < 0 || type > 7) {
    front_log_print("Error, Dnn_Qorvak_NS_set_dnn_param set unknow param!");
    return;
  }
  qk::dnn::dnn2_set_param(state, sample_rate, type, value);
}
