// The keyword engine's task (the shared SpeechTask with this engine's
// parts: engine calls, configuration keys and the synchronous frame), the
// exported class QKProcessTask and the flat qorvak_* functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine_log.h"
#include "platform/paths.h"
#include "qorvak_wakecore.h"
#include "qorvak_wakecore_task.h"
#include "speech_task.h"
#include "speech_task_handles.h"

namespace {

// The code wraps one wake-word engine handle in a task that callers reach through checked handles.
// A flat call passes the handle table first, then the forwarding class, then the implementation
// that owns the engine and plugs its hooks into the shared base task. A synchronous block is
// regrouped into four interleaved channels, run through the engine, and its single result channel
// is written to both output channels. Settings arrive as a JSON document in the parameter hook,
// which resets the engine, fills the fields it finds and ends with the configuration call. The
// engine has to exist before settings are loaded, because the hook returns at once without one.
constexpr std::uint32_t kTaskTag = 4237;
constexpr int kMaxFrame = 480;  // rate / 100 at 48 kHz
// The synchronous frame: two interleaved microphones, any rate, no second
// output.
constexpr qk::eng::SpeechTask::SyncFrameRules kSyncRules{2, false, 0};
constexpr const char* kConfigFolder = "C:\\Windows\\System32\\QorvakConfig\\";
constexpr const char* kConfigPattern = "QOR_CG_*";

// The three hooks are declared ahead because kParts takes their addresses, while their bodies cast
// to QKProcessTaskIMP and need its full definition.
void reset_states(qk::eng::SpeechTask& task);
void apply_params(qk::eng::SpeechTask& task, const nlohmann::json& doc);
int next_random(qk::eng::SpeechTask& task);

// The first four values are passed by position, so their order has to follow SpeechTaskParts. The
// rest are set by name.
qk::eng::SpeechTaskParts make_parts() {
  qk::eng::SpeechTaskParts p{QK_WAKECORE_VERSION, "C:\\qorvaktest\\qorvaklog_vesperra.txt", reset_states,
                             apply_params};
  p.sample_rate = 16000;
  p.farend_divisor = 10.0f;
  p.next_random = next_random;
  return p;
}
const qk::eng::SpeechTaskParts kParts = make_parts();

}  // namespace

class QKProcessTaskIMP : public qk::eng::SpeechTask {
 public:
  explicit QKProcessTaskIMP(bool isSync) : SpeechTask(kParts, isSync) {}
  // Runs after a failed init() too. The hooks cast the task to this class and use its members, so
  // nothing may call them once this destructor has ended; the queues are therefore released here,
  // before the engine goes.
  ~QKProcessTaskIMP() {
    front_log_print("cycle task begin release %p", static_cast<void*>(this));
    releaseQueues();
    qorvak_aiot_free(engine);
    engine = nullptr;
    front_log_print("cycle task Release %p", static_cast<void*>(this));
  }

  // Builds the engine and applies the first configuration file; false only
  // when the engine cannot be built.
  bool init() {
    engine = qorvak_aiot_init();
    if (!engine) return false;
    // With several matches the first one returned is used. base_name strips whatever folder the
    // search put in front, and the fixed folder is added again below.
    const auto found = platform::find_files(std::string(kConfigFolder) + kConfigPattern);
    // Without a match the pattern itself is read, which fails with its line.
    const std::string path = std::string(kConfigFolder) +
                             (found.empty() ? std::string(kConfigPattern) : std::string(platform::base_name(found.front())));
    front_log_print("Read Path: %s", path.c_str());
    // The result is ignored, so a missing or unreadable configuration does not stop the task from
    // being built. The engine must already be set here, since apply_params does nothing without
    // it.
    loadConfig(path.c_str());
    return true;
  }

  // near and far hold two interleaved channels, so each needs 2 * fl samples, and out receives as
  // many. The method returns nothing, so a caller is not told here that a block was refused.
  void qorvakAudioProcess(const float* near, const float* far, std::size_t len, float* out, int kws_frame_count) {
    // Any rate is taken (see below); there is no second output.
    if (!syncFrameAccepted(kSyncRules, near, far, len, out, nullptr, 0)) return;
    const int fl = frameLength();
    // The samples are read from the block that delayIn returns, not from near. The call is paired
    // with delayShift at the end, which takes the same len and runs once the block has been
    // copied.
    const float* block = delayIn(near, len);
    // Regroups two stereo streams into the engine's order: mic 0, mic 1, far 0, far 1. For i = 1,
    // frame[4] to frame[7] take block[2], block[3], far[2] and far[3]. At 480 samples per channel
    // the last index is 4 * 479 + 3 = 1919, the end of the array.
    for (int i = 0; i < fl; ++i) {
      frame[4 * i] = block[2 * i];
      frame[4 * i + 1] = block[2 * i + 1];
      frame[4 * i + 2] = far[2 * i];
      frame[4 * i + 3] = far[2 * i + 1];
    }
    // Without this a refused block would send out the previous block's result again. sizeof covers
    // the whole array because out16 is a member array, not a pointer.
    std::memset(out16, 0, sizeof out16);
    // Any rate but 16 kHz gives a length the engine refuses: zeros out.
    qorvak_aiot_test(engine, frame, 4 * fl, out16, 1, kws_frame_count);
    // The one result channel goes to left and right alike: out16[3] lands in out[6] and out[7].
    for (int k = 0; k < fl; ++k) out[2 * k] = out[2 * k + 1] = out16[k];
    delayShift(len);
  }

  AiotHandle* engine = nullptr;
  std::int32_t sceneMode = 0;  // stored only
  // The seed is fixed and the generator belongs to the task, so each new task draws the same
  // sequence.
  std::minstd_rand rng{0x5eed};
  float frame[4 * kMaxFrame] = {};
  float out16[kMaxFrame] = {};
};

namespace {

// Nothing is reset through this hook; the engine's own reset is called from apply_params.
void reset_states(qk::eng::SpeechTask&) {}

// minstd_rand yields 1 to 2147483646, which already fits in 31 bits, so the mask changes no value
// and the result is a positive int.
int next_random(qk::eng::SpeechTask& task) {
  return static_cast<int>(static_cast<QKProcessTaskIMP&>(task).rng() & 0x7fffffff);
}

// A key that is missing, null, empty or of another type is not found: its
// field keeps its value.
const nlohmann::json* find_key(const nlohmann::json& doc, const char* key) {
  // On a document that is not an object, find() returns end(), so each key then counts as missing
  // and no field is written.
  auto it = doc.find(key);
  // Emptiness is tested for objects and arrays only. An empty string passes here and is left to
  // the caller's type check.
  if (it == doc.end() || it->is_null() || ((it->is_object() || it->is_array()) && it->empty())) return nullptr;
  // The pointer refers into doc and holds only as long as doc is neither changed nor destroyed.
  return &*it;
}

void not_found(const char* key) { front_log_print("not found %s field!!!", key); }

// Writes *out through config_int_value and returns whether the key was usable, so a caller can
// leave its field alone on false.
bool read_int(const nlohmann::json& doc, const char* key, int* out) {
  char found[64];
  // The doubled percent sign survives as a single one: the key "kws_2mic_agc_maxgain" gives the
  // text "kws_2mic_agc_maxgain: %d", a format still waiting for its number. The longest key used
  // here needs 27 characters, well within the 64.
  std::snprintf(found, sizeof found, "%s: %%d", key);
  if (!find_key(doc, key) || !qk::eng::config_int_value(doc, key, found, out)) {
    not_found(key);
    return false;
  }
  return true;
}

void read_bool(const nlohmann::json& doc, const char* key, std::uint8_t* field) {
  const nlohmann::json* v = find_key(doc, key);
  // Only JSON true and false count. A number such as 1 is logged as not found and leaves the field
  // as it was.
  if (!v || !v->is_boolean()) return not_found(key);
  const int b = v->get<bool>() ? 1 : 0;
  front_log_print("%s: %d", key, b);
  std::printf("%d\n", b);
  *field = static_cast<std::uint8_t>(b);
}

void read_float(const nlohmann::json& doc, const char* key, float* field) {
  const nlohmann::json* v = find_key(doc, key);
  // Integers and fractions are both accepted, so 1 and 1.0 give the same field; true and false are
  // not numbers and are turned away.
  if (!v || !v->is_number()) return not_found(key);
  const float f = static_cast<float>(v->get<double>());
  front_log_print("%s: %f", key, static_cast<double>(f));
  std::printf("%f\n", static_cast<double>(f));
  *field = f;
}

void apply_params(qk::eng::SpeechTask& task, const nlohmann::json& doc) {
  AiotHandle* e = static_cast<QKProcessTaskIMP&>(task).engine;
  if (!e) return;
  // The reset comes before the keys are read, so it cannot undo values just written, and a key
  // that is not found leaves whatever the field holds after the reset.
  qorvak_aiot_reset(e);
  int delay = 0;
  read_int(doc, "kws_2mic_aec_addDelayms", &delay);  // logged only
  read_bool(doc, "kws_2mic_aecnlp_en", &e->aecnlp_en);
  read_float(doc, "kws_2mic_aec_alpha_dtd", &e->aec_alpha_dtd);
  read_float(doc, "kws_2mic_bf_alpha", &e->bf_alpha);
  read_float(doc, "kws_2mic_bf_gamma", &e->bf_gamma);
  read_bool(doc, "kws_2mic_ns_en", &e->ns_en);
  read_float(doc, "kws_2mic_mask_min", &e->mask_min);
  read_bool(doc, "kws_2mic_agc_en", &e->agc_en);
  int gain = 0;  // read as an integer, stored as a float
  // The local variable stands between the document and the field, so a missing key does not
  // overwrite the gain limit with 0.
  if (read_int(doc, "kws_2mic_agc_maxgain", &gain)) e->agc_maxgain = static_cast<float>(gain);
  // Has to come last: writing the handle's fields does not by itself change the processing blocks,
  // which receive their settings in this call.
  qorvak_aiot_config(e);
}

// The handles this library has handed out (no call stamp in this engine's
// handle).
qk::eng::TaskHandles<QKProcessTask>& task_handles() {
  // Built on first use, with initialisation that the language makes thread-safe. The tag given
  // here is the one the QKProcessTask constructor stores in each object.
  static qk::eng::TaskHandles<QKProcessTask> handles(kTaskTag);
  return handles;
}

}  // namespace

// Exceptions stop here, so a failure shows as a null imp and false in *ok. The object itself still
// exists, and its methods test imp before using it.
QKProcessTask::QKProcessTask(bool* ok, bool isSync) {
  front_log_print("call QKProcessTaskIMP");
  QKProcessTaskIMP* built = nullptr;
  try {
    built = new QKProcessTaskIMP(isSync);
    if (!built->init()) {
      delete built;
      built = nullptr;
    } else {
      // Registered only after init() has succeeded. It stays inside the try block so that a throw
      // from add still deletes the implementation.
      task_handles().add(this);
    }
  } catch (...) {
    delete built;
    built = nullptr;
  }
  if (!built) front_log_print("qorvak process new error...");
  imp = built;
  tag = kTaskTag;
  if (ok) *ok = imp != nullptr;
}

QKProcessTask::~QKProcessTask() {
  // The handle leaves the table before the implementation is deleted, so later lookups no longer
  // find a task that is being taken apart.
  task_handles().remove(this);
  delete imp;
  imp = nullptr;
}

void QKProcessTask::qorvakAudioProcess(const float* near, const float* far, size_t len, float* out,
                                       int kws_frame_count) {
  if (imp) imp->qorvakAudioProcess(near, far, len, out, kws_frame_count);
}
bool QKProcessTask::loadConfig(const char* path) { return imp ? imp->loadConfig(path) : false; }
bool QKProcessTask::loadParams(const char* text) { return imp ? imp->loadParams(text) : false; }
bool QKProcessTask::setSceneMode(MODE mode) {
  if (!imp) return false;
  // A refused mode is logged and the stored one stays. The flat function casts any int to MODE, so
  // this is where values such as 2 or -1 are stopped.
  if (mode != 0 && mode != 1) {
    front_log_print("param mode is illegal!");
    return false;
  }
  imp->sceneMode = mode;
  return true;
}
bool QKProcessTask::startTask() { return imp ? imp->startTask() : false; }

// The methods every engine's task forwards alike.
#include "speech_qorvak_methods.h"

// The flat functions: the handle check, then the method; nothing throws
// out of them.

QKProcessTask* qorvak_new_qktask(bool* status, int sync) {
  front_log_print("call qorvak_new_qktask!!!!");
  try {
    // status does not tell whether the task was created: it is set to false before creation is
    // even tried. Callers have to look at the returned pointer.
    if (status) *status = false;  // no accelerator engine
    return task_handles().create(sync != 0);
  } catch (...) {
    return nullptr;
  }
}

bool qorvak_delete_qktask(QKProcessTask* task) { return task_handles().destroy(task); }
bool qorvak_audio_process(QKProcessTask* task, const float* near, const float* far, size_t len, float* out,
                          int kws_frame_count) {
  // The second argument of call is what the caller gets when the handle is not accepted. True
  // therefore means that the handle was good, not that the block was processed.
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.qorvakAudioProcess(near, far, len, out, kws_frame_count);
    return true;
  });
}
const char* qorvak_lib_ver(QKProcessTask* task) {
  // A bad handle yields a readable text, not null, so testing the result for null does not detect
  // it.
  return task_handles().call(task, "error qkTask pointer", [](QKProcessTask& t) { return t.libVer(); });
}
bool qorvak_load_config(QKProcessTask* task, const char* path) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.loadConfig(path); });
}
bool qorvak_load_params(QKProcessTask* task, const char* text) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.loadParams(text); });
}
// No accelerator engine: after the handle check there is nothing to load,
// release or reset.
void qorvak_load_model(QKProcessTask* task) { task_handles().run(task, [](QKProcessTask&) {}); }
void qorvak_release_vino_engine(QKProcessTask* task) { task_handles().run(task, [](QKProcessTask&) {}); }
void qorvak_reset_vino_engine(QKProcessTask* task) { task_handles().run(task, [](QKProcessTask&) {}); }
size_t qorvak_read_buffer(QKProcessTask* task, float* out, size_t len, bool* eos, bool* padded, bool pad) {
  // The braces give the fallback the type size_t; a plain 0 would be an int.
  return task_handles().call(task, size_t{0},
                             [&](QKProcessTask& t) { return t.readBuffer(out, len, eos, padded, pad); });
}
void qorvak_set_channels(QKProcessTask* task, int n) {
  // run has no fallback value, so a handle that is not accepted goes unreported to the caller.
  task_handles().run(task, [&](QKProcessTask& t) { t.setChannels(n); });
}
void qorvak_set_delay_samples(QKProcessTask* task, int d) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDelaySamples(d); });
}
void qorvak_set_samplerate(QKProcessTask* task, int rate) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setSampleRate(rate); });
}
void qorvak_set_dump_audio_dir(QKProcessTask* task, const char* dir) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDumpAudioDir(dir); });
}
void qorvak_set_enable_dual_mic(QKProcessTask* task, int on) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setDualMic(on != 0); });
}
void qorvak_set_enable_dump_audio(QKProcessTask* task, int on) {
  task_handles().run(task, [&](QKProcessTask& t) { t.setEnableDumpAudio(on != 0); });
}
bool qorvak_set_enable_log(QKProcessTask* task, int on) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    // Flags arrive as int and any nonzero value switches on. The setter's outcome is not passed
    // back; true only reports the handle.
    t.setEnableLog(on != 0);
    return true;
  });
}
bool qorvak_set_enable_process(QKProcessTask* task, int on) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.setEnableProcess(on != 0);
    return true;
  });
}
bool qorvak_set_error_callback(QKProcessTask* task, ProcessErrorCallback cb) {
  // Here the method's own answer is returned, so false can mean a bad handle or a refused
  // callback.
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setErrorCallback(cb); });
}
bool qorvak_set_success_callback(QKProcessTask* task, ProcessSuccessCallback cb) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setSuccessCallback(cb); });
}
bool qorvak_set_mask_value(QKProcessTask* task, float v) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setMaskValue(v); });
}
bool qorvak_set_noise_suppress_db(QKProcessTask* task, int db) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setNoiseSuppressDB(db); });
}
bool qorvak_set_scene_mode(QKProcessTask* task, int mode) {
  return task_handles().call(task, false, [&](QKProcessTask& t) { return t.setSceneMode(static_cast<MODE>(mode)); });
}
bool qorvak_start_task(QKProcessTask* task) {
  return task_handles().call(task, false, [](QKProcessTask& t) { return t.startTask(); });
}
bool qorvak_stop_task(QKProcessTask* task, int flush) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.stopTask(flush != 0);
    return true;
  });
}
bool qorvak_write_audio(QKProcessTask* task, const float* samples, size_t len) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    // True says nothing about how many samples were taken, only that the handle was accepted.
    t.writeAudio(samples, len);
    return true;
  });
}
bool qorvak_write_farend_audio(QKProcessTask* task, const float* samples, size_t len) {
  return task_handles().call(task, false, [&](QKProcessTask& t) {
    t.writeFarendAudio(samples, len);
    return true;
  });
}
