// The four-microphone speech task (the shared SpeechTask with this engine's
// parts), its worker thread and the exported class QKProcessTask (the flat
// speech_qorvak_* functions: speech_qorvak_exports.h).
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "blocks.h"
#include "engine_log.h"
#include "ns_object.h"
#include "platform/files.h"
#include "platform/log_writer.h"
#include "platform/paths.h"
#include "qorvak_voxcore4.h"
#include "qorvak_voxcore4_dnn.h"
#include "qorvak_voxcore4_task.h"
#include "speech_task.h"

namespace {

constexpr int kEngineBlock = 480;  // samples per channel the engine reads at 48 kHz
constexpr int kBeamBlock = 480;    // the engine's three-frame beamformer block at 16 kHz
constexpr int kPlayFrame = 160;
// The synchronous frame: four interleaved microphones, 48 kHz only, at
// least 960 values of second output.
constexpr qk::eng::SpeechTask::SyncFrameRules kSyncRules{4, true, 960};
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
    if (dump) platform::logw::close(dump);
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
    if (!syncFrameAccepted(kSyncRules, mic, farend, len, out, out2, out2_len)) return;
    const int fl = frameLength();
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
        // A reader that does not keep up loses output after one frame's
        // wait; the worker goes on draining the input, so the caller's own
        // writes never wait for its own reads.
        const auto until = qk::eng::FloatRingQueue::Clock::now() + qk::eng::kTaskFrameWait;
        if (outputQue().writeAudioUntil(result, static_cast<std::size_t>(frames), until) ==
            qk::eng::FloatRingQueue::kFull)
          front_log_print("outputQue is full, %d samples dropped", frames);
      }
      if (r == qk::eng::FloatRingQueue::kLastRead) {
        // Logged first: a reader that sees the end may read the log at once.
        front_log_print("Last process finish");
        finishStream();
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

  // The dump is opened on the first block with dumps on; an open that fails
  // (or a path too long) is tried again after a second of audio, so a
  // missing folder costs no path, file-system call or log line per block.
  void writeDump(const float* data, int frames) {
    if (!dumpEnabled()) return;
    if (!dump) {
      if (dumpTried && (dumpWait += frames) < sampleRate()) return;
      dumpTried = true;
      dumpWait = 0;
      const std::string dir = dumpDir();
      if (dir.empty()) return;
      const std::string path = dir + "/qorvak_audio_output.pcm";
      // A cut path could name another file: too long is refused.
      if (path.size() > kDumpPathMax) {
        if (!dumpFailLogged) front_log_print("dump path too long, not opened: %s", path.c_str());
        dumpFailLogged = true;
        return;
      }
      dump = platform::open_nofollow(platform::native_path(path), "ab");
      if (dump || !dumpFailLogged) front_log_print(dump ? "dump %s open success" : "dump %s open failed", path.c_str());
      dumpFailLogged = !dump;
      if (!dump) return;
    }
    // Written and flushed by the log writer's thread.
    platform::logw::post(dump, data, sizeof(float) * static_cast<std::size_t>(frames));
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
  bool dumpTried = false;
  int dumpWait = 0;  // frames since the last try
  bool dumpFailLogged = false;
  float block[kFrameValues] = {};
  float farBlock[kFrameValues] = {};
  float processed[kFrameValues] = {};
  float work[kFrameValues] = {};
  float nsSpec[2 * qk::vc4::kNsBins] = {};
  float nsGain[qk::vc4::kNsBins] = {};
};

namespace {

void reset_states(qk::eng::SpeechTask& task) { static_cast<QKProcessTaskIMP&>(task).resetStates(); }

}  // namespace

// The methods that differ between the engines (the others and the
// construction: speech_qorvak_exports.h); each forwards when the task was
// built.

bool QKProcessTask::loadConfig(const char* path) { return imp ? imp->loadConfigFile(path) : false; }
bool QKProcessTask::loadParams(const char* text) { return imp ? imp->loadParamsText(text) : false; }
bool QKProcessTask::setSceneMode(MODE mode) { return imp ? imp->setSceneMode(mode) : false; }
bool QKProcessTask::startTask() { return imp ? imp->start() : false; }

#include "speech_qorvak_exports.h"
