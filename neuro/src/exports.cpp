/*
 * Exposes the engine as C functions that pass it around as an opaque pointer. Each call that uses
 * the engine checks the pointer for null, casts it back and forwards to the neuro functions. The
 * caller owns the pointer from creation until it is freed.
 */
#include <string>

#include "engine.h"
#include "neuro_log.h"
#include "platform/clock.h"
#include "qorvak_neuro.h"

using neuro::Engine;
using neuro::kEngineUnit;
using neuro::write_log;

namespace {
int log_null_engine() {
  return write_log(kEngineUnit, __LINE__, nullptr, false, "inference engine null pointer exception!");
}
}  // namespace

extern "C" {

void* new_gna_inference_engine(const char* model_path, int algorithm_mode) {
  auto* e = new Engine();
  // Loading problems do not show in the return value: the handle comes back even when no network
  // was loaded, and must still be freed. A null path becomes an empty one, which the loader
  // reports before it stops.
  neuro::init_inference_engine(*e, model_path ? model_path : "", algorithm_mode);
  write_log(kEngineUnit, __LINE__, e, true, "new vpu inference engine [ %p ], mode = [ %d ]",
            static_cast<void*>(e), algorithm_mode);
  return e;
}

void free_gna_inference_engine(void* engine) {
  if (!engine) return;
  auto* e = static_cast<Engine*>(engine);
  // Logged before the delete, because the line reads the engine's mode.
  write_log(kEngineUnit, __LINE__, e, true, "delete vpu inference engine instance [ %p ], mode [ %d ]", engine,
            e->algorithm_mode);
  delete e;
}

void release_gna_instance_count(void*) {}

void qorvak_inference_engine_process(void* engine, int, float* mask_out, float* spec_out, const float* in,
                                     int channels, int channel_stride, int* out_flag, int* out_kind) {
  if (!engine) {
    log_null_engine();
    neuro::fill_neutral_output(mask_out, out_flag, out_kind);
    return;
  }
  auto* e = static_cast<Engine*>(engine);
  int64_t t0 = platform::perf_counter();
  neuro::process_frame(*e, mask_out, spec_out, in, channels, channel_stride, out_flag, out_kind);
  int64_t t1 = platform::perf_counter();
  double ms = double(t1 - t0) * 1000.0 / double(platform::perf_frequency());
  // process_frame has already advanced frame_count, so the first counted frame is logged as 1. The
  // time covers the whole call, including the strategy's copying.
  write_log(kEngineUnit, __LINE__, e, false, " frame [ %d ] mode [ %d ] inference time [ %f ms ]",
            int(e->frame_count), e->algorithm_mode, ms);
}

int qorvak_inference_engine_reset(void* engine) {
  if (!engine) return log_null_engine();
  return neuro::reset_engine(*static_cast<Engine*>(engine));
}

void qorvak_set_spk_em(void* engine, const float* embedding) {
  if (!engine) {
    log_null_engine();
    return;
  }
  neuro::set_speaker_embedding(*static_cast<Engine*>(engine), embedding);
}

void qorvak_exchange_params(void* engine, void* params, void* extra) {
  if (!engine) {
    log_null_engine();
    return;
  }
  auto* e = static_cast<Engine*>(engine);
  if (e->current_algorithm_strategy) e->current_algorithm_strategy->exchange_params(e, params, extra);
}

}  // extern "C"
