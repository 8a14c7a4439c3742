// QorvakNeuro: one neural network per engine, run frame by frame through the
// model strategy of the engine's algorithm mode. Failures are reported by the
// engine log and plain results, never by exceptions.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QORVAK_NEURO_API __attribute__((visibility("default")))

// Loads the model (".xml" with ".bin", ".crypt" with ".wcrypt", or ".vpu");
// never null, even when the load failed.
QORVAK_NEURO_API void* new_gna_inference_engine(const char* model_path, int algorithm_mode);
QORVAK_NEURO_API void free_gna_inference_engine(void* engine);
QORVAK_NEURO_API void release_gna_instance_count(void* unused);
// out_flag: frame offset of the result (0, -1, -2, -3); out_kind: 1 = a
// 161-float gain mask per channel in mask_out, 2 = final data in spec_out.
QORVAK_NEURO_API void qorvak_inference_engine_process(void* engine, int reserved, float* mask_out, float* spec_out,
                                                      const float* in, int channels, int channel_stride,
                                                      int* out_flag, int* out_kind);
QORVAK_NEURO_API int qorvak_inference_engine_reset(void* engine);
QORVAK_NEURO_API void qorvak_set_spk_em(void* engine, const float* embedding);
QORVAK_NEURO_API void qorvak_exchange_params(void* engine, void* params, void* extra);

#ifdef __cplusplus
}
#endif
