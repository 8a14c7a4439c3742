// The task functions of qorvak_voxpipe the downlink library calls, bound
// at run time through its delayed binding (DelayLoadHook.h).
#pragma once
#include <cstddef>
#include <functional>

namespace spkfx {

struct VoxpipeApi {
  void* (*new_qktask)(const char* key, int async) = nullptr;
  bool (*delete_qktask)(void** task) = nullptr;
  bool (*stop_task)(void* task, bool stopImmediately) = nullptr;
  void (*reset_pipeline)(void* task, const char* pipelineJson) = nullptr;
  bool (*clean_buffer)(void* task, int frameSize) = nullptr;
  int (*audio_process_float)(void* task, const float* nearData, size_t count, const float* farData,
                             size_t farCount, float* out) = nullptr;
  bool (*write_audio)(void* task, const float* nearData, size_t count) = nullptr;
  int (*read_buffer)(void* task, float* out, size_t count, void* reserved, bool pad) = nullptr;
  void (*set_samplerate)(void* task, int rate) = nullptr;
  void (*set_channels)(void* task, int channels) = nullptr;
  void (*set_dump_audio_dir)(void* task, const char* dir) = nullptr;
  void (*set_enable_dump_audio)(void* task, bool enable) = nullptr;
};

// The process-wide table (all null until bound; tests may set entries).
VoxpipeApi& Voxpipe();

// Fills the table through lookup(function name, required), every function
// required. False, the table unchanged, at the first one without an
// address.
bool BindVoxpipeEntries(const std::function<void*(const char* name, bool required)>& lookup);

}  // namespace spkfx
