/* Task interface of qorvak_voxpipe: run interleaved float32 audio blocks
 * through a pipeline, in the caller's thread (synchronous task) or through
 * a worker thread (asynchronous task).
 *
 * Counts are samples over all channels (a 10 ms stereo block at 48000 Hz
 * has count 960). Buffers and texts stay the caller's. Every call but
 * qorvak_new_qktask, qorvak_get_qktask and qorvak_lib_ver checks the task
 * handle and refuses an unknown one. */
#pragma once
#include <stdbool.h>
#include <stddef.h>

#include "qk_export.h"

/* Finds the task of this key or creates it (async nonzero: with a worker
 * thread). Null for a null key or when the task cannot be made. */
QK_API void* qorvak_new_qktask(const char* key, int async);
QK_API void* qorvak_get_qktask(const char* key);
/* Destroys the task whose handle *qkTask holds and sets *qkTask to null. */
QK_API bool qorvak_delete_qktask(void** qkTask);
/* False for a bad handle, and when the pipeline last given through
 * qorvak_reset_pipeline could not be built or cannot run (an ERROR line of
 * the reset names the reason). */
QK_API bool qorvak_start_task(void* qkTask);
QK_API bool qorvak_stop_task(void* qkTask, bool stopImmediately);

QK_API void qorvak_reset_pipeline(void* qkTask, const char* pipelineJson);
QK_API void qorvak_set_samplerate(void* qkTask, int sampleRate);
QK_API void qorvak_set_channels(void* qkTask, int channels);
QK_API void qorvak_set_far_samplerate(void* qkTask, int farSampleRate);
QK_API void qorvak_set_far_channels(void* qkTask, int channels);
QK_API void qorvak_set_delay_ms(void* qkTask, int delay_ms);
/* The next frameSize output frames are silence; the queues are emptied. */
QK_API bool qorvak_clean_buffer(void* qkTask, int frameSize);
QK_API void qorvak_set_module_parameter(void* qkTask, const char* parameter);
QK_API void qorvak_set_sdk_parameter(void* qkTask, const char* text);
QK_API bool qorvak_set_howling_detect_callback(void* qkTask, void* callback, void* user);

/* Synchronous task: processes one block; writes count samples to out and
 * returns count (zeros in front while the pipeline has not caught up).
 * While the task's pipeline could not be built, out receives the near
 * input unchanged and the result is 0. */
QK_API int qorvak_audio_process_float(void* qkTask, const float* nearData, size_t count,
                                      const float* farData, size_t far_count, float* out);
/* Asynchronous task: queue near or far audio; collect the output. */
QK_API bool qorvak_write_audio(void* qkTask, const float* nearData, size_t count);
QK_API bool qorvak_write_farend_audio(void* qkTask, const float* farData, size_t count);
/* Never waits. pad: always count samples, zeros in front when short;
 * otherwise what is there, up to count. reserved is not used. */
QK_API int qorvak_read_buffer(void* qkTask, float* out, size_t count, void* reserved, bool pad);

QK_API void qorvak_reset_kws_state(void* qkTask);
QK_API void qorvak_set_dump_audio_dir(void* qkTask, const char* dir);
QK_API void qorvak_set_enable_dump_audio(void* qkTask, bool enable);
/* Switches every log line of the process on (nonzero) or off. */
QK_API bool qorvak_set_enable_log(void* qkTask, int enableLog);
QK_API const char* qorvak_lib_ver(void);
