// The four-microphone speech task (the shared SpeechTask with this engine's
// parts), its worker thread, the exported class QKProcessTask and the flat
// speech_qorvak_* functions.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "blocks.h"
#include "engine_log.h"
#include "ns_object.h"
#include "platform/paths.h"
#include "qorvak_voxcore4.h"
#include "qorvak_voxcore4_dnn.h"
#include "qorvak_voxcore4_task.h"
#include "speech_task.h"

namespace {

constexpr std::uint32_t kTaskTag = 4237;
constexpr std::uint32_t kCallStamp = 5089;
constexpr int kEngineBlock = 480;  // samples per channel the engine reads at 48 kHz
constexpr int kBeamBlock = 480;    // the engine's three-frame beamformer block at 16 kHz
constexpr int kPlayFrame = 160;
constexpr std::size_t kOut2Min = 960;
constexpr int kMaxDelay = 103680;
constexpr int kFrameValues = 3840;  // a worker block: up to 480 frames of up to 4 channels (and room)
constexpr std::size_t kDumpPathMax = 511;

void reset_states(qk::eng::SpeechTask& task);
void apply_params(qk::eng::SpeechTask&, const nlohmann::json&) {}

const qk::eng::SpeechTaskParts kParts{
    "1.82",
    qk::vc4::kEngineLogFile,
    reset_states,
    apply_params,
    // The line holds the largest delay plus the largest write.
    kMaxDelay + static_cast<int>(qk::eng::kTaskMaxWrite),
    kMaxDelay,
    true,
};

// Float (full scale 1.0) to a 16-bit sample: -32767 is the lowest value.
int16_t to_pcm16(float x) {
  const float y = x * 32768.0f;
  if (y > 32767.0f) return 32767;
  if (y < -32768.0f) return -32767;
  if (y != y) return 0;
  return static_cast<int16_t>(y);
}

}  // namespace

class QKProcessTaskIMP : public qk::eng::SpeechTask {
 public:
  explicit QKProcessTaskIMP(bool isSync) : SpeechTask(kParts, isSync) {}
  ~QKProcessTaskIMP() {
    front_log_print("cycle task begin release %p", static_cast<void*>(this));
    // The worker's blocking read returns once the queues are released.
    releaseQueues();
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
    if (dump) std::fclose(dump);
    arrayProcessNS_free(ns);
    if (down) speex_resampler_destroy(down);
    if (up) speex_resampler_destroy(up);
    if (engine) qorvak_aiot_free(engine);
    front_log_print("cycle task Release %p", static_cast<void*>(this));
  }

  // Builds the engine, the noise-suppression object and the worker's
  // resamplers, then starts the worker of a queue task. False when any of
  // them cannot be made.
  bool init() {
    engine = qorvak_aiot_init();
    ns = arrayProcessNS_create();
    int err = 0;
    down = speex_resampler_init(1, 48000, 16000, 8, &err);
    up = speex_resampler_init(1, 16000, 48000, 8, &err);
    if (!engine || !ns || !down || !up) return false;
    resetStates();
    if (!isSync()) {
      setHasWorker(true);
      worker = std::thread([this] { processLoop(); });
    }
    return true;
  }

  void resetStates() {
    feature_reset(&analysis[0], 16000);
    feature_reset(&analysis[1], 16000);
    synthetic_reset(&synthesis, 16000);
    dnn_ns_reset(&dnn, 16000);
    if (engine) qorvak_aiot_reset(engine);
    readPos = kBeamBlock;
    const int rate = sampleRate();
    if (down) {
      speex_resampler_set_rate(down, static_cast<spx_uint32_t>(rate), 16000);
      speex_resampler_reset_mem(down);
    }
    if (up) {
      speex_resampler_set_rate(up, 16000, static_cast<spx_uint32_t>(rate));
      speex_resampler_reset_mem(up);
    }
  }

  // The worker waits for a block of the channel count and rate it saw
  // last; every start makes it look again (a wake while it has just read
  // the settings is kept for its next read).
  bool start() {
    const bool ok = startTask();
    if (ok && worker.joinable()) inputQue().wakeReader();
    return ok;
  }

  bool setSceneMode(MODE mode) {
    const int m = static_cast<int>(mode);
    if (m != 0 && m != 1) {
      front_log_print("param mode is illegal!");
      return false;
    }
    sceneMode = m;
    return true;
  }

  bool loadConfigFile(const char* path) {
    if (!path) {
      front_log_print("qktask config file path is NULL");
      return false;
    }
    std::FILE* f = std::fopen(platform::native_path(path).c_str(), "rb");
    if (!f || std::fseek(f, 0, SEEK_END) != 0) {
      if (f) std::fclose(f);
      front_log_print("QORVAKPOINT:  error!!! qktask config open failed...");
      return false;
    }
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
      std::fclose(f);
      front_log_print("QORVAKPOINT:  error!!! qktask invalid config path");
      return false;
    }
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (!text) {
      std::fclose(f);
      front_log_print("QORVAKPOINT:  error!!! qktask load config memory is not enough");
      return false;
    }
    const std::size_t got = std::fread(text, 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    if (size == 0 || got == 0) {
      std::free(text);
      front_log_print("QORVAKPOINT:  error!!! qktask failed to read the config file");
      return false;
    }
    text[got] = '\0';
    front_log_print("json : %s", text);
    std::free(text);
    return true;
  }

  bool loadParamsText(const char* text) {
    front_log_print("json : %s", text ? text : "");
    return true;
  }

  void qorvakSpeechProcess(const float* mic, const float* farend, std::size_t len, float* out, int16_t* out2,
                           std::size_t out2_len) {
    const int fl = frameLength();
    if (len != static_cast<std::size_t>(4 * fl)) {
      front_log_print("input len must be %d, but now = %zu", 4 * fl, len);
      return;
    }
    if (!isSync()) {
      front_log_print("you must call qorvak_new_qktask(), set isSync for true");
      return;
    }
    // The engine reads fixed 480-sample blocks: other rates would reach it
    // from the wrong positions.
    if (sampleRate() != 48000) {
      front_log_print("sync process needs sample rate 48000, but now = %d", sampleRate());
      return;
    }
    if (out2 && out2_len < kOut2Min) {
      front_log_print("resample_len must greater than or equal to %d,but now =%d", static_cast<int>(kOut2Min),
                      static_cast<int>(out2_len));
      return;
    }
    if (!mic || !farend || !out) {
      front_log_print("sync process: input or output point is NULL");
      return;
    }
    const float* m = delayIn(mic, len);
    std::memset(planar, 0, sizeof planar);
    for (int i = 0; i < fl; ++i) {
      for (int c = 0; c < 4; ++c) planar[c * kEngineBlock + i] = to_pcm16(m[4 * i + c]);
      for (int c = 0; c < 2; ++c) planar[(4 + c) * kEngineBlock + i] = to_pcm16(farend[2 * i + c]);
    }
    std::memset(beamOut, 0, sizeof beamOut);
    if (qorvak_aiot_test(engine, planar, planar + 4 * kEngineBlock, beamOut, out2) == 1) {
      std::memcpy(beamBlock, beamOut, sizeof beamBlock);
      readPos = 0;
    }
    int16_t play[kPlayFrame] = {};
    if (readPos <= kBeamBlock - kPlayFrame) {
      for (int i = 0; i < kPlayFrame; ++i) play[i] = qk::vc4::pcm16_toward_zero(beamBlock[readPos + i]);
      readPos += kPlayFrame;
    }
    int16_t up48[kEngineBlock] = {};
    resampler_16_48(engine, play, up48, 1);
    for (int k = 0; k < fl; ++k) {
      const float v = static_cast<float>(up48[k]) * (1.0f / 32768.0f);
      for (int c = 0; c < 4; ++c) out[4 * k + c] = v;
    }
    delayShift(len);
  }

  // The worker: drains inputQue (and farendQue) block by block, processes
  // full 10 ms blocks and fills outputQue.
  void processLoop() {
    std::memset(block, 0, sizeof block);
    std::memset(farBlock, 0, sizeof farBlock);
    while (running()) {
      const int C = channels();
      const int N = sampleRate() / 100;
      std::size_t n = static_cast<std::size_t>(N * C);
      const int r = inputQue().readAudio(block, &n);
      std::size_t nf = static_cast<std::size_t>(N * C);
      std::fill(farBlock, farBlock + nf, 0.0f);
      farendQue().readAvailable(farBlock, &nf);
      if (r == qk::eng::FloatRingQueue::kReadReleased) break;
      // Woken to take a new channel count or rate into account.
      if (r == qk::eng::FloatRingQueue::kRead && n == 0) continue;
      const int frames = static_cast<int>(n) / C;
      if (firstWrite_ && r != qk::eng::FloatRingQueue::kLastRead && frames != N) {
        front_log_print("read_size is %d may be read size error.... pass this frame %p", frames,
                        static_cast<void*>(this));
        continue;
      }
      const float* result = block;
      if (frames == N) {
        firstWrite_ = 0;
        if (processEnabled()) {
          if (firstProcess_) {
            front_log_print("first process, mask %f", static_cast<double>(maskValue()));
            firstProcess_ = 0;
          }
          processStep(N, C);
          result = processed;
        }
      }
      if (frames > 0) {
        if (result == block && C > 1) {
          // Pass-through (and a short last block): channel 0 of C.
          for (int i = 0; i < frames; ++i) processed[i] = block[i * C];
          result = processed;
        }
        writeDump(result, frames);
        outputQue().writeAudio(result, static_cast<std::size_t>(frames));
      }
      if (r == qk::eng::FloatRingQueue::kLastRead) {
        finishStream();
        front_log_print("Last process finish");
      }
    }
    setState(qk::eng::QKProcessExitedState);
  }

  // Channel 0 at 16 kHz through the noise-suppression object (mask mode)
  // and back to the task's rate. Latency: the object's one call (160
  // samples at 16 kHz, 10 ms) plus the resamplers' filter delays (quality
  // 8: 80 samples at 16 kHz each way at 32 and 48 kHz, 160 at 8 kHz), 20 ms
  // in all at 48 kHz.
  void processStep(int N, int C) {
    for (int i = 0; i < N; ++i) work[i] = block[i * C] * 32768.0f;
    spx_uint32_t in_len = static_cast<spx_uint32_t>(N), out_len = kPlayFrame;
    float in16[kPlayFrame] = {};
    speex_resampler_process_float(down, 0, work, &in_len, in16, &out_len);
    float out16[kPlayFrame];
    arrayProcessNS_process(ns, in16, nsSpec, out16, 1.0f, nsGain, 1);
    in_len = kPlayFrame;
    out_len = static_cast<spx_uint32_t>(N);
    std::fill(work, work + N, 0.0f);
    speex_resampler_process_float(up, 0, out16, &in_len, work, &out_len);
    for (int i = 0; i < N; ++i) processed[i] = work[i] * (1.0f / 32768.0f);
  }

  void writeDump(const float* data, int frames) {
    if (!dumpEnabled()) return;
    if (!dump) {
      const std::string dir = dumpDir();
      if (dir.empty()) return;
      const std::string path = dir + "/qorvak_audio_output.pcm";
      // A cut path could name another file: too long is refused.
      if (path.size() > kDumpPathMax) {
        if (!dumpRefused) front_log_print("dump path too long, not opened: %s", path.c_str());
        dumpRefused = true;
        return;
      }
      dump = std::fopen(platform::native_path(path).c_str(), "ab");
      front_log_print(dump ? "dump %s open success" : "dump %s open failed", path.c_str());
      if (!dump) return;
    }
    std::fwrite(data, sizeof(float), static_cast<std::size_t>(frames), dump);
  }


  AiotHandle* engine = nullptr;
  NsState* ns = nullptr;
  SpeexResamplerState* down = nullptr;
  SpeexResamplerState* up = nullptr;
  QorvakFeature4 analysis[2] = {};
  SyntheticState4 synthesis = {};
  DnnNs5State dnn = {};
  int sceneMode = 0;
  // Synchronous form.
  int16_t planar[6 * kEngineBlock] = {};
  float beamOut[qk::vc4::kMaxBlock] = {};
  float beamBlock[kBeamBlock] = {};
  int readPos = kBeamBlock;
  // Worker.
  std::thread worker;
  std::FILE* dump = nullptr;
  bool dumpRefused = false;
  float block[kFrameValues] = {};
  float farBlock[kFrameValues] = {};
  float processed[kFrameValues] = {};
  float work[kFrameValues] = {};
  float nsSpec[2 * qk::vc4::kNsBins] = {};
  float nsGain[qk::vc4::kNsBins] = {};
};

namespace {

void reset_states(qk::eng::SpeechTask& task) { static_cast<QKProcessTaskIMP&>(task).resetStates(); }

// Handles alive in this process: a flat function accepts only these, so a
// deleted or foreign pointer is refused without reading its memory.
std::mutex g_live_mutex;
std::set<const QKProcessTask*>& live_handles() {
  static std::set<const QKProcessTask*> handles;
  return handles;
}

bool is_live(const QKProcessTask* t) {
  if (!t) return false;
  std::lock_guard<std::mutex> g(g_live_mutex);
  return live_handles().count(t) != 0;
}

// The handle check of every flat function: a live handle with the tag.
// Writes the call stamp and returns the implementation, or null (logged).
QKProcessTaskIMP* accept(QKProcessTask* t) {
  if (is_live(t) && t->tag == kTaskTag) {
    t->stamp = kCallStamp;
    if (t->imp) return t->imp;
  }
  front_log_print("Find error qkTask!");
  return nullptr;
}

void nothing_to_do(QKProcessTask*) {}

}  // namespace

// The class: every method forwards when the task was built.

QKProcessTask::QKProcessTask(bool* ok, bool isSync) {
  QKProcessTaskIMP* built = nullptr;
  try {
    built = new QKProcessTaskIMP(isSync);
    if (!built->init()) {
      delete built;
      built = nullptr;
    } else {
      std::lock_guard<std::mutex> g(g_live_mutex);
      live_handles().insert(this);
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
    tag = kTaskTag;
    stamp = kCallStamp;
  }
  if (ok) *ok = imp != nullptr;
}

QKProcessTask::~QKProcessTask() {
  {
    std::lock_guard<std::mutex> g(g_live_mutex);
    live_handles().erase(this);
  }
  delete imp;
  imp = nullptr;
  // A stale pointer to this handle must not pass the tag check.
  tag = 0;
}

void QKProcessTask::qorvakSpeechProcess(const float* mic, const float* farend, size_t len, float* out,
                                        int16_t* out2, size_t out2_len) {
  if (imp) imp->qorvakSpeechProcess(mic, farend, len, out, out2, out2_len);
}
bool QKProcessTask::getVinoStatus() { return imp ? imp->getVinoStatus() : false; }
const char* QKProcessTask::libVer() { return imp ? imp->libVer() : nullptr; }
bool QKProcessTask::loadConfig(const char* path) { return imp ? imp->loadConfigFile(path) : false; }
bool QKProcessTask::loadParams(const char* text) { return imp ? imp->loadParamsText(text) : false; }
size_t QKProcessTask::readBuffer(float* out, size_t len, bool* ended, bool* padded, bool pad) {
  return imp ? imp->readBuffer(out, len, ended, padded, pad) : 0;
}
void QKProcessTask::releaseVinoEngine() {}
void QKProcessTask::resetVinoEngine() {}
void QKProcessTask::setModelPath(const char*) {}
void QKProcessTask::setChannels(int n) { if (imp) imp->setChannels(n); }
void QKProcessTask::setDelaySamples(int d) { if (imp) imp->setDelaySamples(d); }
bool QKProcessTask::setDnnParam(DNNParamType, float) { return imp != nullptr; }
void QKProcessTask::setDualMic(bool on) { if (imp) imp->setDualMic(on); }
void QKProcessTask::setDumpAudioDir(const char* dir) { if (imp) imp->setDumpAudioDir(dir); }
void QKProcessTask::setEnableDumpAudio(bool on) { if (imp) imp->setEnableDumpAudio(on); }
void QKProcessTask::setEnableLog(bool on) { if (imp) imp->setEnableLog(on); }
void QKProcessTask::setEnableProcess(bool on) { if (imp) imp->setEnableProcess(on); }
bool QKProcessTask::setErrorCallback(ProcessErrorCallback cb) {
  return imp ? imp->setErrorCallback(cb) : false;
}
bool QKProcessTask::setMaskValue(float v) { return imp ? imp->setMaskValue(v) : false; }
bool QKProcessTask::setNoiseSuppressDB(int db) { return imp ? imp->setNoiseSuppressDB(db) : false; }
void QKProcessTask::setSampleRate(int rate) { if (imp) imp->setSampleRate(rate); }
bool QKProcessTask::setSceneMode(MODE mode) { return imp ? imp->setSceneMode(mode) : false; }
bool QKProcessTask::setSuccessCallback(ProcessSuccessCallback cb) {
  return imp ? imp->setSuccessCallback(cb) : false;
}
bool QKProcessTask::startTask() { return imp ? imp->start() : false; }
void QKProcessTask::stopTask(bool flush) { if (imp) imp->stopTask(flush); }
void QKProcessTask::writeAudio(const float* samples, size_t count) { if (imp) imp->writeAudio(samples, count); }
void QKProcessTask::writeFarendAudio(const float* samples, size_t count) {
  if (imp) imp->writeFarendAudio(samples, count);
}

// The flat functions: the handle check, then the method; nothing throws
// out of them.

#define QK_FLAT(fail, ...)                \
  try {                                   \
    QKProcessTaskIMP* imp = accept(task); \
    if (!imp) return fail;                \
    __VA_ARGS__;                          \
  } catch (...) {                         \
    return fail;                          \
  }

QKProcessTask* speech_qorvak_new_qktask(bool* status, bool isSync) {
  try {
    void* mem = std::calloc(1, sizeof(QKProcessTask));
    if (!mem) {
      front_log_print("qorvak process new error...");
      if (status) *status = false;
      return nullptr;
    }
    bool ok = true;
    auto* h = new (mem) QKProcessTask(&ok, isSync);
    if (status) *status = h->imp ? h->imp->getVinoStatus() : false;
    if (!ok) {
      h->~QKProcessTask();
      std::free(mem);
      return nullptr;
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

bool speech_qorvak_delete_qktask(QKProcessTask* task) {
  QK_FLAT(false, (void)imp; task->~QKProcessTask(); std::free(task); return true)
}

const char* speech_qorvak_lib_ver(QKProcessTask* task) { QK_FLAT("error qkTask pointer", return imp->libVer()) }
bool speech_qorvak_load_config(QKProcessTask* task, const char* path) {
  QK_FLAT(false, return imp->loadConfigFile(path))
}
bool speech_qorvak_load_params(QKProcessTask* task, const char* text) {
  QK_FLAT(false, return imp->loadParamsText(text))
}
void speech_qorvak_load_model(QKProcessTask* task) { nothing_to_do(task); }
void speech_qorvak_release_vino_engine(QKProcessTask* task) { nothing_to_do(task); }
void speech_qorvak_reset_vino_engine(QKProcessTask* task) { nothing_to_do(task); }
size_t speech_qorvak_read_buffer(QKProcessTask* task, float* out, size_t len, bool* ended, bool* padded,
                                 bool pad) {
  QK_FLAT(size_t{0}, return imp->readBuffer(out, len, ended, padded, pad))
}
void speech_qorvak_set_channels(QKProcessTask* task, int n) { QK_FLAT(, imp->setChannels(n)) }
void speech_qorvak_set_delay_samples(QKProcessTask* task, int d) { QK_FLAT(, imp->setDelaySamples(d)) }
void speech_qorvak_set_dump_audio_dir(QKProcessTask* task, const char* dir) {
  QK_FLAT(, imp->setDumpAudioDir(dir))
}
void speech_qorvak_set_enable_dual_mic(QKProcessTask* task, bool on) { QK_FLAT(, imp->setDualMic(on)) }
void speech_qorvak_set_enable_dump_audio(QKProcessTask* task, bool on) {
  QK_FLAT(, imp->setEnableDumpAudio(on))
}
bool speech_qorvak_set_enable_log(QKProcessTask* task, bool on) {
  QK_FLAT(false, imp->setEnableLog(on); return true)
}
bool speech_qorvak_set_enable_process(QKProcessTask* task, bool on) {
  QK_FLAT(false, imp->setEnableProcess(on); return true)
}
bool speech_qorvak_set_error_callback(QKProcessTask* task, ProcessErrorCallback cb) {
  QK_FLAT(false, return task->setErrorCallback(cb))
}
bool speech_qorvak_set_mask_value(QKProcessTask* task, float v) { QK_FLAT(false, return imp->setMaskValue(v)) }
bool speech_qorvak_set_noise_suppress_db(QKProcessTask* task, int db) {
  QK_FLAT(false, return imp->setNoiseSuppressDB(db))
}
void speech_qorvak_set_samplerate(QKProcessTask* task, int rate) { QK_FLAT(, imp->setSampleRate(rate)) }
bool speech_qorvak_set_scene_mode(QKProcessTask* task, MODE mode) {
  QK_FLAT(false, return task->setSceneMode(mode))
}
bool speech_qorvak_set_success_callback(QKProcessTask* task, ProcessSuccessCallback cb) {
  QK_FLAT(false, return imp->setSuccessCallback(cb))
}
bool speech_qorvak_speech_process(QKProcessTask* task, const float* mic, const float* farend, size_t len,
                                  float* out) {
  QK_FLAT(false, imp->qorvakSpeechProcess(mic, farend, len, out, nullptr, 0); return true)
}
bool speech_qorvak_speech_process_2(QKProcessTask* task, const float* mic, const float* farend, size_t len,
                                    float* out, int16_t* out2, size_t out2_len) {
  QK_FLAT(false, imp->qorvakSpeechProcess(mic, farend, len, out, out2, out2_len); return true)
}
bool speech_qorvak_start_task(QKProcessTask* task) { QK_FLAT(false, return imp->start()) }
bool speech_qorvak_stop_task(QKProcessTask* task, bool flush) {
  QK_FLAT(false, imp->stopTask(flush); return true)
}
bool speech_qorvak_write_audio(QKProcessTask* task, const float* samples, size_t count) {
  QK_FLAT(false, imp->writeAudio(samples, count); return true)
}
bool speech_qorvak_write_farend_audio(QKProcessTask* task, const float* samples, size_t count) {
  QK_FLAT(false, imp->writeFarendAudio(samples, count); return true)
}
