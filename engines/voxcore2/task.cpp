// The speech task of this engine (the shared SpeechTask with this engine's
// parts: engine calls, configuration keys and the synchronous frame), the
// exported class QKProcessTask (the flat speech_qorvak_* functions:
// speech_qorvak_exports.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine_log.h"
#include "qorvak_voxcore2.h"
#include "qorvak_voxcore2_dnn.h"
#include "qorvak_voxcore2_task.h"
#include "speech_task.h"
#include "task_defaults.h"

namespace {

// Also the distance between channels in the planar buffer passed to the engine.
constexpr int kEngineBlock = 480;   // samples per channel the engine reads at 48 kHz
constexpr int kEngineOut = 160;     // samples the engine writes at 16 kHz
// The synchronous frame: two interleaved microphones, 48 kHz only, at
// least 640 values of second output.
constexpr qk::eng::SpeechTask::SyncFrameRules kSyncRules{2, true, 640};
constexpr const char* kConfigFolder = "C:\\Windows\\System32\\QorvakConfig\\";

// Declared ahead because kParts needs their addresses, while their bodies need the complete
// QKProcessTaskIMP, which itself needs kParts.
void reset_states(qk::eng::SpeechTask& task);
void apply_params(qk::eng::SpeechTask& task, const nlohmann::json& doc);

const qk::eng::SpeechTaskParts kParts{
    "1.0.0.19.32ce4ba",
    "C:\\qorvaktest\\qorvaklog_vesperra_speech.txt",
    reset_states,
    apply_params,
};

}  // namespace

// Joins the shared task to one engine handle, which it owns: init creates it and the destructor
// frees it. The shared part gets back to this class through the two callbacks in kParts.
class QKProcessTaskIMP : public qk::eng::SpeechTask {
 public:
  explicit QKProcessTaskIMP(bool isSync) : SpeechTask(kParts, isSync) {}
  ~QKProcessTaskIMP() {
    front_log_print("cycle task begin release %p", static_cast<void*>(this));
    // The queues are released while the engine still exists; the engine is freed only afterwards.
    releaseQueues();
    if (engine) {
      qorvak_aiot_free(engine);
      engine = nullptr;
    }
    front_log_print("cycle task Release %p", static_cast<void*>(this));
  }

  // Builds the engine and applies the first configuration file, or the
  // defaults. False when the engine cannot be built.
  bool init() {
    resetStates();
    // The engine must exist before a configuration is loaded, because apply_params returns without
    // doing anything while the handle is null.
    engine = qorvak_aiot_init();
    if (!engine) return false;
    if (!loadFirstConfig(kConfigFolder, "QOR_CG_*")) {
      qk::vc2::configure_task_defaults(engine);
      front_log_print(
          "load config failed!! set param default value. aec_addDelayms:%d, bf_aplha: %f, bf_gamma: %f, "
          "ffns_en: %d, mask_min: %f, agc_en: %d, agc_maxgain: %f, eq_en: %d",
          20, static_cast<double>(engine->bf_alpha), static_cast<double>(engine->bf_gamma), engine->ffns_en,
          static_cast<double>(engine->mask_min), engine->agc_en, static_cast<double>(engine->agc_maxgain),
          engine->eq_en);
    }
    return true;
  }

  // Touches only the framing and mask states held in this object, not the engine, so init can call
  // it before the engine is built. They run at 16 kHz although the task's audio is 48 kHz.
  void resetStates() {
    feature_reset(&analysis[0], 16000);
    feature_reset(&analysis[1], 16000);
    synthetic_reset(&synthesis, 16000);
    dnn_ns_reset(&dnn, 16000);
  }

  // Runs one frame: interleave the four channels, scale, split them into planes, process, resample
  // to 48 kHz and write the mono result to both output channels. A rejected frame returns before
  // delayIn and delayShift, so it leaves the output as it was.
  void qorvakSpeechProcess(const float* mic, const float* farend, std::size_t len, float* out, float* out2,
                           std::size_t out2_len) {
    if (!syncFrameAccepted(kSyncRules, mic, farend, len, out, out2, out2_len)) return;
    const int fl = frameLength();
    // Only the microphones go through delayIn; the far end is read straight from the caller's
    // buffer.
    const float* m = delayIn(mic, len);
    // i steps over stereo pairs and k over groups of four. With len 960 the last pass has i = 958
    // and k = 1916, which fills frame up to its last index, 1919.
    for (int i = 0, k = 0; i < static_cast<int>(len); i += 2, k += 4) {
      frame[k] = m[i];
      frame[k + 1] = m[i + 1];
      frame[k + 2] = farend[i];
      frame[k + 3] = farend[i + 1];
    }
    // The task's samples have full scale 1.0, while the engine works in the 16-bit range; the
    // output loop divides by 32768 again.
    for (int i = 0; i < 4 * fl; ++i) scaled[i] = frame[i] * 32768.0f;
    // Microphones land at offsets 0 and 480, the two references at 960 and 1440. For example,
    // sample 5 of channel 2 moves from scaled[22] to planar[965].
    float planar[4 * kEngineBlock] = {};
    for (int i = 0; i < fl; ++i)
      for (int c = 0; c < 4; ++c) planar[c * kEngineBlock + i] = scaled[4 * i + c];
    float out16[kEngineBlock] = {};
    qorvak_aiot_test(engine, planar, planar + 2 * kEngineBlock, out16, out2);
    float out48[kEngineBlock] = {};
    // The engine's 160 samples at 16 kHz become 480 at 48 kHz, one for each output pair.
    resampler_16_48_spx(engine, out16, out48, 1);
    for (int k = 0; k < fl; ++k) {
      const float v = out48[k] * (1.0f / 32768.0f);
      out[2 * k] = v;
      out[2 * k + 1] = v;
    }
    delayShift(len);
  }

  // Null until init succeeds, and again once the destructor has freed it.
  AiotHandle* engine = nullptr;
  QorvakFeature analysis[2] = {};
  SyntheticState synthesis = {};
  DnnNsState dnn = {};
  // Room for four channels of 480 samples.
  float frame[1920] = {};
  float scaled[1920] = {};
};

namespace {

// The downcast holds because QKProcessTaskIMP's constructor is what hands kParts to the base
// class.
void reset_states(qk::eng::SpeechTask& task) { static_cast<QKProcessTaskIMP&>(task).resetStates(); }

// Follows the same order as configure_task_defaults: reset, write the fields, then configure. A
// key missing from the document gets its default instead of keeping the earlier value, so a
// partial document still gives a complete set. The defaults equal those in task_defaults.h, and a
// change to one place needs the same change in the other.
void apply_params(qk::eng::SpeechTask& task, const nlohmann::json& doc) {
  using namespace qk::eng;
  AiotHandle* e = static_cast<QKProcessTaskIMP&>(task).engine;
  if (!e) return;
  qorvak_aiot_reset(e);
  config_int(doc, "aec_addDelayms", 20, "aec_addDelayms: %d", "not found aec_addDelayms field!!! set default value: %d");
  e->bf_alpha = config_number(doc, "bf_alpha", 0.9998f, "bf_alpha: %f",
                              "not found bf_alpha field!!! set default value: %f");
  e->bf_gamma = config_number(doc, "bf_gamma", 0.2f, "bf_gamma: %f",
                              "not found bf_gamma field!!! set default value: %f");
  e->ffns_en = config_bool(doc, "ffns_en", 1, "ffns_en: %d", "not found ffns_en field!!! set default value: %d");
  e->mask_min = config_number(doc, "mask_min", 0.5f, "mask_min: %f",
                              "not found mask_min field!!! set default value: %f");
  e->agc_en = config_bool(doc, "agc_en", 1, "agc_en: %d", "not found agc_en field!!! set default value: %d");
  // Read as an integer (a fraction is dropped); the default is logged as a float.
  int gain = 0;
  if (config_int_value(doc, "agc_maxgain", "agc_maxgain: %d", &gain)) {
    e->agc_maxgain = static_cast<float>(gain);
  } else {
    front_log_print("not found agc_maxgain field!!! set default value: %f", 3.0);
    e->agc_maxgain = 3.0f;
  }
  e->eq_en = config_bool(doc, "eq_en", 0, "eq_en: %d", "not found eq_en field!!! set default value: %d");
  e->aecnlp_en = config_bool(doc, "aecnlp_en", 1, "aecnlp_en: %d",
                             "not found aecnlp_en field!!! set default value: %d");
  e->aec_en = config_bool(doc, "aec_en", 1, "aec_en: %d", "not found aec_en field!!! set default value: %d");
  e->residualecho_min = config_float_only(doc, "residualecho_min", 0.5f, "residualecho_min: %f",
                                          "not found residualecho_min field!!! set default value: %f");
  // Comes after the last field is written, so that the engine is configured from the complete set.
  qorvak_aiot_config(e);
}

}  // namespace

// The methods that differ between the engines (the others and the
// construction: speech_qorvak_exports.h); each forwards when the task was
// built.

bool QKProcessTask::loadConfig(const char* path) { return imp ? imp->loadConfig(path) : false; }
bool QKProcessTask::loadParams(const char* text) { return imp ? imp->loadParams(text) : false; }
bool QKProcessTask::setSceneMode(MODE) { return imp != nullptr; }
bool QKProcessTask::startTask() { return imp ? imp->startTask() : false; }

#include "speech_qorvak_exports.h"
