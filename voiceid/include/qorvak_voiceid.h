// QorvakVoiceId: speaker embeddings (voice IDs) from an enrolment recording
// or from audio held in memory, through QorvakNeuro or the library's own CPU
// speaker-verification network. Failures are reported by results and the
// library log; only the JSON constructor lets a type error out.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#define QORVAK_VOICEID_API __attribute__((visibility("default")))

class QORVAK_VOICEID_API QorvakSpeakerExtract {
 public:
  // Loads the CPU network's parameter file into the process-wide block and
  // makes a model over it; selects the CPU network (extraction mode 1).
  explicit QorvakSpeakerExtract(std::string params_path);
  // Takes "model_path" from the JSON object; selects extraction_mode.
  QorvakSpeakerExtract(const char* json, int extraction_mode);
  QorvakSpeakerExtract(const QorvakSpeakerExtract&) = default;
  QorvakSpeakerExtract& operator=(const QorvakSpeakerExtract&) = default;
  ~QorvakSpeakerExtract();

  // Enrols from a WAV file into embedding (512 floats of room); *size gets
  // the number of floats that make the voiceprint.
  bool Run(const wchar_t* wav, float* embedding, size_t* size);
  // Enrols with the mode-22 extractor and writes embedding.bin.
  bool Run(const wchar_t* wav);

 private:
  // Copies share the model; the last one releases it.
  std::shared_ptr<void> handle_;
  std::string model_path_;
};

extern "C" {
QORVAK_VOICEID_API bool Init(const char* json);
QORVAK_VOICEID_API bool Run(const wchar_t* wav, float* embedding);
QORVAK_VOICEID_API void* sv_init(const void* params);
QORVAK_VOICEID_API void sv_run(void* handle, const wchar_t* pcm_path, int sample_rate, const void* params,
                               float* embedding);
QORVAK_VOICEID_API int sv_release(void* handle);
QORVAK_VOICEID_API void sv_extract_from_memory(const char* model_path, const float* pcm, int sample_rate,
                                               int frames, float* embedding, int type);
QORVAK_VOICEID_API int sv_extract_from_memory_v1(void* handle, const float* pcm, int sample_rate, int frames,
                                                 const void* params, float* embedding);
}
