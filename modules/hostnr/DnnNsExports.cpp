// The front suppressor's functions under their plain exported names; the
// state is the caller's DnnNsState.
#include "front_ns.h"
#include "qk_export.h"

QK_API void dnn_ns_reset(void* state, int samplerate) {
  qk::hostnr::dnn_ns_reset(static_cast<qk::hostnr::DnnNsState*>(state), samplerate);
}

QK_API int dnn_ns_run(void* state, int samplerate, const float* x, const float* noise,
                      float* x_copy) {
  return qk::hostnr::dnn_ns_run(static_cast<qk::hostnr::DnnNsState*>(state), samplerate, x, noise,
                                x_copy);
}

QK_API void dnn_ns_set_param(void* state, int samplerate, int type, float value) {
  qk::hostnr::dnn_ns_set_param(static_cast<qk::hostnr::DnnNsState*>(state), samplerate, type,
                               value);
}
