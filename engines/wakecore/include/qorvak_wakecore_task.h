// qorvak_wakecore task: the keyword engine behind a handle, driven one
// 10 ms block at a time in the caller's thread (16 kHz interleaved
// two-microphone and two-reference audio in, the cleaned channel twice
// out). The queue methods keep their queues, but nothing processes them.
//
// Two equivalent forms: the class QKProcessTask, and flat qorvak_*
// functions that check the handle first and never throw. The flat names
// are those of other engines' task interfaces: load this library with
// RTLD_LOCAL beside them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qorvak_wakecore.h"
#include "speech_task_types.h"

class QKProcessTaskIMP;

class QK_WAKECORE_API QKProcessTask {
 public:
  // *ok (when given) tells whether the task was built.
  QKProcessTask(bool* ok, bool isSync);
  ~QKProcessTask();
  QKProcessTask(const QKProcessTask&) = delete;
  QKProcessTask& operator=(const QKProcessTask&) = delete;

  // near, far: len interleaved two-channel values (len = 2 x rate / 100);
  // out: len values, the engine's output on both channels.
  void qorvakAudioProcess(const float* near, const float* far, size_t len, float* out, int kws_frame_count);
  bool getVinoStatus();
  const char* libVer();
  bool loadConfig(const char* path);
  bool loadParams(const char* text);
  size_t readBuffer(float* out, size_t len, bool* eos, bool* padded, bool pad);
  void releaseVinoEngine();
  void resetVinoEngine();
  void setModelPath(const char* path);
  void setChannels(int n);
  void setDelaySamples(int d);
  bool setDnnParam(DNNParamType type, float value);
  void setDualMic(bool on);
  void setDumpAudioDir(const char* dir);
  void setEnableDumpAudio(bool on);
  void setEnableLog(bool on);
  void setEnableProcess(bool on);
  bool setErrorCallback(ProcessErrorCallback cb);
  bool setMaskValue(float v);
  bool setNoiseSuppressDB(int db);
  void setSampleRate(int rate);
  bool setSceneMode(MODE mode);
  bool setSuccessCallback(ProcessSuccessCallback cb);
  bool startTask();
  void stopTask(bool flush);
  void writeAudio(const float* samples, size_t len);
  void writeFarendAudio(const float* samples, size_t len);

  uint32_t tag;
  QKProcessTaskIMP* imp;
};

extern "C" {

QK_WAKECORE_API QKProcessTask* qorvak_new_qktask(bool* status, int sync);
QK_WAKECORE_API bool qorvak_delete_qktask(QKProcessTask* task);
QK_WAKECORE_API bool qorvak_audio_process(QKProcessTask* task, const float* near, const float* far, size_t len,
                                          float* out, int kws_frame_count);
QK_WAKECORE_API const char* qorvak_lib_ver(QKProcessTask* task);
QK_WAKECORE_API bool qorvak_load_config(QKProcessTask* task, const char* path);
QK_WAKECORE_API bool qorvak_load_params(QKProcessTask* task, const char* text);
QK_WAKECORE_API void qorvak_load_model(QKProcessTask* task);
QK_WAKECORE_API void qorvak_release_vino_engine(QKProcessTask* task);
QK_WAKECORE_API void qorvak_reset_vino_engine(QKProcessTask* task);
QK_WAKECORE_API size_t qorvak_read_buffer(QKProcessTask* task, float* out, size_t len, bool* eos, bool* padded,
                                          bool pad);
QK_WAKECORE_API void qorvak_set_channels(QKProcessTask* task, int n);
QK_WAKECORE_API void qorvak_set_delay_samples(QKProcessTask* task, int d);
QK_WAKECORE_API void qorvak_set_samplerate(QKProcessTask* task, int rate);
QK_WAKECORE_API void qorvak_set_dump_audio_dir(QKProcessTask* task, const char* dir);
QK_WAKECORE_API void qorvak_set_enable_dual_mic(QKProcessTask* task, int on);
QK_WAKECORE_API void qorvak_set_enable_dump_audio(QKProcessTask* task, int on);
QK_WAKECORE_API bool qorvak_set_enable_log(QKProcessTask* task, int on);
QK_WAKECORE_API bool qorvak_set_enable_process(QKProcessTask* task, int on);
QK_WAKECORE_API bool qorvak_set_error_callback(QKProcessTask* task, ProcessErrorCallback cb);
QK_WAKECORE_API bool qorvak_set_success_callback(QKProcessTask* task, ProcessSuccessCallback cb);
QK_WAKECORE_API bool qorvak_set_mask_value(QKProcessTask* task, float v);
QK_WAKECORE_API bool qorvak_set_noise_suppress_db(QKProcessTask* task, int db);
QK_WAKECORE_API bool qorvak_set_scene_mode(QKProcessTask* task, int mode);
QK_WAKECORE_API bool qorvak_start_task(QKProcessTask* task);
QK_WAKECORE_API bool qorvak_stop_task(QKProcessTask* task, int flush);
QK_WAKECORE_API bool qorvak_write_audio(QKProcessTask* task, const float* samples, size_t len);
QK_WAKECORE_API bool qorvak_write_farend_audio(QKProcessTask* task, const float* samples, size_t len);

}  // extern "C"
