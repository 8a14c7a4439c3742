// The definitions of speech_qorvak_task.h that are the same in every engine
// that exports it: the construction, destruction and common methods of
// QKProcessTask (those the keyword engine's task shares as well:
// speech_qorvak_methods.h), and the flat speech_qorvak_* functions (the handle check,
// then the handle's method; nothing throws out of them).
//
// Definitions, not declarations: included once, at the end of the task
// source of each such engine, after its QKProcessTaskIMP (with `init()`).
#pragma once

#include "speech_qorvak_task.h"
#include "speech_task_handles.h"
// After the class's declaration.
#include "speech_qorvak_methods.h"

namespace {

// The handles this library has handed out: the same tag in every speech
// engine, and a stamp written at every accepted call.
constexpr std::uint32_t kSpeechTaskTag = 4237;
constexpr std::uint32_t kSpeechCallStamp = 5089;

qk::eng::TaskHandles<QKProcessTask>& task_handles() {
  static qk::eng::TaskHandles<QKProcessTask> handles(kSpeechTaskTag, kSpeechCallStamp);
  return handles;
}

}  // namespace

// The class's construction (the engine's QKProcessTaskIMP and its init)
// and destruction.

QKProcessTask::QKProcessTask(bool* ok, bool isSync) {
  QKProcessTaskIMP* built = nullptr;
  try {
    built = new QKProcessTaskIMP(isSync);
    if (!built->init()) {
      delete built;
      built = nullptr;
    } else {
      task_handles().add(this);
    }
  } catch (...) {
    delete built;
    built = nullptr;
  }
  if (!built) {
    front_log_print("qorvak process new error...");
    imp = nullptr;
  } else {
    imp = built;
    tag = task_handles().tag();
    stamp = task_handles().stamp();
  }
  if (ok) *ok = imp != nullptr;
}

QKProcessTask::~QKProcessTask() {
  task_handles().remove(this);
  delete imp;
  imp = nullptr;
  // A stale pointer to this handle must not pass the tag check.
  tag = 0;
}

// The synchronous frame (the other methods every engine forwards alike:
// speech_qorvak_methods.h).

void QKProcessTask::qorvakSpeechProcess(const float* mic, const float* farend, size_t len, float* out,
                                        QKSpeechOut2* out2, size_t out2_len) {
  if (imp) imp->qorvakSpeechProcess(mic, farend, len, out, out2, out2_len);
}

// The flat functions.

QKProcessTask* speech_qorvak_new_qktask(bool* status, bool isSync) {
  try {
    QKProcessTask* h = task_handles().create(isSync);
    if (status) *status = h && h->getVinoStatus();
    return h;
  } catch (...) {
    return nullptr;
  }
}

bool speech_qorvak_delete_qktask(QKProcessTask* task) { return task_handles().destroy(task); }

const char* speech_qorvak_lib_ver(QKProcessTask* task) {
  return task_handles().call(task, "error qkTask pointer", [](QKProcessTask& t) { return t.libVer(); });
}
bool speech_qorvak_load_config(QKProcessTask* task, const char* path) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.loadConfig(path); });
}
bool speech_qorvak_load_params(QKProcessTask* task, const char* text) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.loadParams(text); });
}
// No accelerator engine: nothing to load, release or reset (and no check).
void speech_qorvak_load_model(QKProcessTask*) {}
void speech_qorvak_release_vino_engine(QKProcessTask*) {}
void speech_qorvak_reset_vino_engine(QKProcessTask*) {}
size_t speech_qorvak_read_buffer(QKProcessTask* task, float* out, size_t len, bool* ended, bool* padded,
                                 bool pad) {
  return task_handles().call(task, size_t{0},
                             [&](QKProcessTask& t) { return t.readBuffer(out, len, ended, padded, pad); });
}
void speech_qorvak_set_channels(QKProcessTask* task, int n) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setChannels(n); });
}
void speech_qorvak_set_delay_samples(QKProcessTask* task, int d) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDelaySamples(d); });
}
void speech_qorvak_set_dump_audio_dir(QKProcessTask* task, const char* dir) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDumpAudioDir(dir); });
}
void speech_qorvak_set_enable_dual_mic(QKProcessTask* task, bool on) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDualMic(on); });
}
void speech_qorvak_set_enable_dump_audio(QKProcessTask* task, bool on) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setEnableDumpAudio(on); });
}
bool speech_qorvak_set_enable_log(QKProcessTask* task, bool on) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.setEnableLog(on);
    return true;
  });
}
bool speech_qorvak_set_enable_process(QKProcessTask* task, bool on) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.setEnableProcess(on);
    return true;
  });
}
bool speech_qorvak_set_error_callback(QKProcessTask* task, ProcessErrorCallback cb) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setErrorCallback(cb); });
}
bool speech_qorvak_set_mask_value(QKProcessTask* task, float v) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setMaskValue(v); });
}
bool speech_qorvak_set_noise_suppress_db(QKProcessTask* task, int db) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setNoiseSuppressDB(db); });
}
void speech_qorvak_set_samplerate(QKProcessTask* task, int rate) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setSampleRate(rate); });
}
bool speech_qorvak_set_scene_mode(QKProcessTask* task, MODE mode) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setSceneMode(mode); });
}
bool speech_qorvak_set_success_callback(QKProcessTask* task, ProcessSuccessCallback cb) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setSuccessCallback(cb); });
}
bool speech_qorvak_speech_process(QKProcessTask* task, const float* mic, const float* farend, size_t len,
                                  float* out) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.qorvakSpeechProcess(mic, farend, len, out, nullptr, 0);
    return true;
  });
}
bool speech_qorvak_speech_process_2(QKProcessTask* task, const float* mic, const float* farend, size_t len,
                                    float* out, QKSpeechOut2* out2, size_t out2_len) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.qorvakSpeechProcess(mic, farend, len, out, out2, out2_len);
    return true;
  });
}
bool speech_qorvak_start_task(QKProcessTask* task) {
  return task_handles().call(task, false, [](QKProcessTask& t) { return t.startTask(); });
}
bool speech_qorvak_stop_task(QKProcessTask* task, bool flush) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.stopTask(flush);
    return true;
  });
}
bool speech_qorvak_write_audio(QKProcessTask* task, const float* samples, size_t count) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.writeAudio(samples, count);
    return true;
  });
}
bool speech_qorvak_write_farend_audio(QKProcessTask* task, const float* samples, size_t count) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.writeFarendAudio(samples, count);
    return true;
  });
}
