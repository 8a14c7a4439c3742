// The speech engines' task interface, the same names in each engine: the
// class QKProcessTask and the flat speech_qorvak_* functions that check the
// handle first and never throw. Included by an engine's task header, which
// first names the type of the synchronous form's second output
// (QKSpeechOut2). The engines export the same names: a program that uses
// two of them loads them separately.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "speech_task_types.h"

#if defined(__GNUC__)
// Keeps the marked names exported from a shared library even when it is built with hidden
// visibility as the default.
#define QK_SPEECH_TASK_API __attribute__((visibility("default")))
#else
#define QK_SPEECH_TASK_API
#endif

// A declaration is enough for the pointer member, so users of the class do not depend on the
// implementation. The destructor, which deletes it, needs the full definition.
class QKProcessTaskIMP;

// Owning handle around one implementation object. The constructor registers its address with the
// library's handle table and the destructor removes it, which is how the flat functions tell a
// live handle from a stale one. A failed build does not throw: the object exists with a null imp,
// so look at *ok before use.
class QK_SPEECH_TASK_API QKProcessTask {
 public:
  // *ok (when given) tells whether the task was built.
  QKProcessTask(bool* ok, bool isSync);
  ~QKProcessTask();
  // A copy would delete the same imp a second time, and its address would not be in the handle
  // table.
  QKProcessTask(const QKProcessTask&) = delete;
  QKProcessTask& operator=(const QKProcessTask&) = delete;

  // The synchronous form, one 10 ms frame; the layouts are the engine's
  // (its task header).
  void qorvakSpeechProcess(const float* mic, const float* farend, size_t len, float* out, QKSpeechOut2* out2,
                           size_t out2_len);
  bool getVinoStatus();
  const char* libVer();
  bool loadConfig(const char* path);
  bool loadParams(const char* text);
  size_t readBuffer(float* out, size_t len, bool* ended, bool* padded, bool pad);
  void releaseVinoEngine();
  void resetVinoEngine();
  // Has no flat counterpart, and neither does setDnnParam; both are reachable only through the
  // class.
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
  void writeAudio(const float* samples, size_t count);
  void writeFarendAudio(const float* samples, size_t count);

  // Written once the build has succeeded and zeroed by the destructor, so that a pointer to a
  // destroyed handle fails the check.
  uint32_t tag;
  // Owned; null after a failed build.
  QKProcessTaskIMP* imp;
  uint32_t stamp;
};

extern "C" {

// The status comes from getVinoStatus, not from the constructor's ok flag. If creation throws,
// null is returned and *status is left unwritten, so test the handle first.
QK_SPEECH_TASK_API QKProcessTask* speech_qorvak_new_qktask(bool* status, bool isSync);
QK_SPEECH_TASK_API bool speech_qorvak_delete_qktask(QKProcessTask* task);
// A refused handle yields an error text, not null, so a non-null result does not prove that the
// handle is valid.
QK_SPEECH_TASK_API const char* speech_qorvak_lib_ver(QKProcessTask* task);
QK_SPEECH_TASK_API bool speech_qorvak_load_config(QKProcessTask* task, const char* path);
QK_SPEECH_TASK_API bool speech_qorvak_load_params(QKProcessTask* task, const char* text);
// This function and the next two ignore the handle entirely and do nothing.
QK_SPEECH_TASK_API void speech_qorvak_load_model(QKProcessTask* task);
QK_SPEECH_TASK_API void speech_qorvak_release_vino_engine(QKProcessTask* task);
QK_SPEECH_TASK_API void speech_qorvak_reset_vino_engine(QKProcessTask* task);
// Zero is also the answer for a refused handle, in which case ended and padded are not written.
QK_SPEECH_TASK_API size_t speech_qorvak_read_buffer(QKProcessTask* task, float* out, size_t len, bool* ended,
                                                    bool* padded, bool pad);
// The void setters report nothing, so a refused handle goes unnoticed by the caller.
QK_SPEECH_TASK_API void speech_qorvak_set_channels(QKProcessTask* task, int n);
QK_SPEECH_TASK_API void speech_qorvak_set_delay_samples(QKProcessTask* task, int d);
QK_SPEECH_TASK_API void speech_qorvak_set_dump_audio_dir(QKProcessTask* task, const char* dir);
QK_SPEECH_TASK_API void speech_qorvak_set_enable_dual_mic(QKProcessTask* task, bool on);
QK_SPEECH_TASK_API void speech_qorvak_set_enable_dump_audio(QKProcessTask* task, bool on);
// The method behind it returns nothing: true means that the handle was accepted, not that a built
// task took the value. The same holds for enable_process, the two speech_process forms, stop_task
// and the two write functions.
QK_SPEECH_TASK_API bool speech_qorvak_set_enable_log(QKProcessTask* task, bool on);
QK_SPEECH_TASK_API bool speech_qorvak_set_enable_process(QKProcessTask* task, bool on);
// Passes on the method's own result, so false may mean either a refused handle or a callback that
// was not accepted.
QK_SPEECH_TASK_API bool speech_qorvak_set_error_callback(QKProcessTask* task, ProcessErrorCallback cb);
QK_SPEECH_TASK_API bool speech_qorvak_set_mask_value(QKProcessTask* task, float v);
QK_SPEECH_TASK_API bool speech_qorvak_set_noise_suppress_db(QKProcessTask* task, int db);
QK_SPEECH_TASK_API void speech_qorvak_set_samplerate(QKProcessTask* task, int rate);
QK_SPEECH_TASK_API bool speech_qorvak_set_scene_mode(QKProcessTask* task, MODE mode);
QK_SPEECH_TASK_API bool speech_qorvak_set_success_callback(QKProcessTask* task, ProcessSuccessCallback cb);
// The same call as speech_process_2 with a null out2 of length 0.
QK_SPEECH_TASK_API bool speech_qorvak_speech_process(QKProcessTask* task, const float* mic, const float* farend,
                                                     size_t len, float* out);
QK_SPEECH_TASK_API bool speech_qorvak_speech_process_2(QKProcessTask* task, const float* mic,
                                                       const float* farend, size_t len, float* out,
                                                       QKSpeechOut2* out2, size_t out2_len);
QK_SPEECH_TASK_API bool speech_qorvak_start_task(QKProcessTask* task);
QK_SPEECH_TASK_API bool speech_qorvak_stop_task(QKProcessTask* task, bool flush);
QK_SPEECH_TASK_API bool speech_qorvak_write_audio(QKProcessTask* task, const float* samples, size_t count);
QK_SPEECH_TASK_API bool speech_qorvak_write_farend_audio(QKProcessTask* task, const float* samples,
                                                         size_t count);

}  // extern "C"
