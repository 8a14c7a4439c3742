// The task functions of qorvak_voxpipe, bound at run time (the capture
// APO binds them through its delayed binding, com/DelayLoadHook.h).
#pragma once
#include <cstddef>
#include <functional>

namespace micfx {

struct VoxpipeApi {
  void* (*new_qktask)(const char* key, int async) = nullptr;
  void* (*get_qktask)(const char* key) = nullptr;
  bool (*delete_qktask)(void** task) = nullptr;
  bool (*stop_task)(void* task, bool stopImmediately) = nullptr;
  void (*reset_pipeline)(void* task, const char* pipelineJson) = nullptr;
  void (*set_samplerate)(void* task, int rate) = nullptr;
  void (*set_far_samplerate)(void* task, int rate) = nullptr;
  void (*set_channels)(void* task, int channels) = nullptr;
  void (*set_far_channels)(void* task, int channels) = nullptr;
  void (*set_delay_ms)(void* task, int ms) = nullptr;
  bool (*clean_buffer)(void* task, int frameSize) = nullptr;
  void (*set_module_parameter)(void* task, const char* text) = nullptr;
  int (*audio_process_float)(void* task, const float* nearData, size_t count, const float* farData,
                             size_t farCount, float* out) = nullptr;
  void (*set_dump_audio_dir)(void* task, const char* dir) = nullptr;
  void (*set_enable_dump_audio)(void* task, bool enable) = nullptr;
};

// The process-wide table (all null until bound; tests may set entries).
VoxpipeApi& Voxpipe();

// Fills the table through lookup(function name, required): the fourteen
// functions the engines call are required, qorvak_get_qktask (used by
// tests only) is not. False, the table unchanged, when a required one has
// no address.
bool BindVoxpipeEntries(const std::function<void*(const char* name, bool required)>& lookup);

// The keyword-spotting task's subset: the seven functions that set up and
// feed one synchronous task (new_qktask, reset_pipeline, set_samplerate,
// set_channels, set_far_channels, set_far_samplerate, audio_process_float),
// every one required. False, the table unchanged, when one has no address;
// the other entries stay as they were.
bool BindKeywordTaskEntries(const std::function<void*(const char* name, bool required)>& lookup);

}  // namespace micfx
