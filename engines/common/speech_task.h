// The queue form, state machine, delay line, settings and configuration
// reading shared by the speech engines' tasks. Each engine derives its
// QKProcessTaskIMP from SpeechTask and supplies its own parts (engine
// calls, synchronous frame, configuration keys, texts) through
// SpeechTaskParts.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "float_ring_queue.h"
#include "speech_task_types.h"

namespace qk::eng {

enum QKProcessState : std::int32_t {
  QKProcessLoadedState = 2,
  QKProcessStartState = 3,
  QKProcessStopState = 4,
  QKProcessStoppedState = 5,
  QKProcessExitedState = 6,
};

class SpeechTask;

// What an engine plugs into the shared task. All members are required.
struct SpeechTaskParts {
  const char* version;
  // The task log file (a Windows path), opened when the log has no target.
  const char* log_file;
  // Resets the task's framing and DNN states (at every start, at a
  // sample-rate change); reseeds the pseudo-random generator.
  void (*reset_states)(SpeechTask& task);
  // Applies a parsed configuration object to the engine (engine reset,
  // keys, engine config).
  void (*apply_params)(SpeechTask& task, const nlohmann::json& doc);
  // Delay line length and the first refused delay: the line holds the
  // largest delay plus the largest write.
  int delay_line = 38400;
  int max_delay = 19200;
  // setChannels also accepts 4.
  bool four_channels = false;
  // Rate at construction (frame length rate / 100).
  int sample_rate = 48000;
  // Divisor of the far-end samples on their way into "farendQue".
  float farend_divisor = 1.0f;
  // The delay line's start noise draws from this generator when set (a
  // value of 0 or more), else from std::rand.
  int (*next_random)(SpeechTask& task) = nullptr;
};

inline constexpr std::size_t kTaskMaxWrite = 14400;
// A queue writer facing a full queue waits at most one 10 ms frame for
// room, then drops what does not fit.
inline constexpr std::chrono::milliseconds kTaskFrameWait{10};
inline constexpr std::size_t kTaskMaxReadFrames = kFloatRingMax;

class SpeechTask {
 public:
  using ErrorCallback = ProcessErrorCallback;
  using SuccessCallback = ProcessSuccessCallback;

  SpeechTask(const SpeechTaskParts& parts, bool isSync);
  ~SpeechTask();
  SpeechTask(const SpeechTask&) = delete;
  SpeechTask& operator=(const SpeechTask&) = delete;

  bool startTask();
  void stopTask(bool flush);
  // Under the task mutex, except while a write waits for room (a task with
  // a worker only, kTaskFrameWait at most): a stop or start meanwhile ends
  // it and drops the rest of the block.
  void writeAudio(const float* samples, std::size_t count);
  void writeFarendAudio(const float* samples, std::size_t count);
  std::size_t readBuffer(float* out, std::size_t len, bool* ended, bool* padded, bool pad);

  bool loadConfig(const char* path);
  bool loadParams(const char* text);

  void setChannels(int n);
  void setDelaySamples(int d);
  void setSampleRate(int rate);
  bool setMaskValue(float v);
  bool setNoiseSuppressDB(int db);
  void setDualMic(bool on);
  void setEnableProcess(bool on);
  void setEnableDumpAudio(bool on);
  void setDumpAudioDir(const char* dir);
  void setEnableLog(bool on);
  bool setErrorCallback(ErrorCallback cb);
  bool setSuccessCallback(SuccessCallback cb);
  bool getVinoStatus() const { return vinoStatus_ != 0; }
  const char* libVer() const { return parts_.version; }

  // Reads the first configuration file of the configuration folder; false
  // when there is none or it does not apply.
  bool loadFirstConfig(const char* windows_folder, const char* pattern);

  std::int32_t state() const { return state_; }
  bool processEnabled() const { return process_ != 0; }
  bool dumpEnabled() const { return dumpEnabled_ != 0; }
  // A copy of the dump folder (its own lock: a worker reads it without the
  // task mutex).
  std::string dumpDir() const;
  int sampleRate() const { return sampleRate_; }
  int frameLength() const { return frameLength_; }
  int channels() const { return channels_; }
  int delaySamples() const { return delay_; }
  float maskValue() const { return maskValue_; }
  bool isSync() const { return sync_ != 0; }
  FloatRingQueue& inputQue() { return inputQue_; }
  FloatRingQueue& farendQue() { return farendQue_; }
  FloatRingQueue& outputQue() { return outputQue_; }

  // The synchronous frame's checks, each failure logged: len is one frame
  // of `channels` interleaved channels, the task is synchronous, (when
  // rate_48k_only) the rate is 48 kHz, out2 (when given) has room for
  // out2_min values, and mic, farend and out are given.
  struct SyncFrameRules {
    int channels;
    bool rate_48k_only;
    std::size_t out2_min;
  };
  bool syncFrameAccepted(const SyncFrameRules& rules, const float* mic, const float* farend, std::size_t len,
                         const float* out, const void* out2, std::size_t out2_len) const;

  // The near-end delay line: delayIn returns the block to use in place of
  // the n samples given (the samples themselves when there is no delay),
  // delayShift moves the line on after the block has been used.
  const float* delayIn(const float* block, std::size_t n);
  void delayShift(std::size_t n);

  // Wakes and refuses every queue waiter; done first at destruction.
  void releaseQueues();

  // Logs the message and calls the error callback (never under the task
  // mutex).
  void reportError(const char* message);

 protected:
  // Fills the delay line with the start's low-level noise.
  void fillStartNoise();
  // A task with a worker that drains inputQue and farendQue: a write
  // waits for room (kTaskFrameWait at most, without the task mutex)
  // instead of being refused at once.
  void setHasWorker(bool on) { hasWorker_ = on; }
  // The longest wait for room of one write (kTaskFrameWait).
  void setWriteWait(std::chrono::nanoseconds wait) { writeWait_ = wait; }
  void setState(std::int32_t s) { state_ = s; }
  // A worker's end of a stopped stream: the input emptied, the state
  // Stopped, then the output's end. Under the task mutex, so a caller that
  // has read the end can start again at once and a start never falls
  // between these steps.
  void finishStream();
  bool running() const { return running_ != 0; }

  // Read and written by a worker thread as well as by the caller.
  std::atomic<std::uint8_t> firstWrite_{1};
  std::atomic<std::uint8_t> firstProcess_{1};

 private:
  void writeQueue(FloatRingQueue& q, const float* samples, std::size_t count, bool near);

  const SpeechTaskParts& parts_;
  std::atomic<std::int32_t> state_{QKProcessLoadedState};
  ErrorCallback errorCb_ = nullptr;
  SuccessCallback successCb_ = nullptr;
  std::uint8_t vinoStatus_ = 0;
  std::atomic<std::uint8_t> dumpEnabled_{0};
  mutable std::mutex dumpMutex_;
  std::string dumpDir_;
  FloatRingQueue inputQue_;
  FloatRingQueue farendQue_;
  FloatRingQueue outputQue_;
  // The settings a worker reads while the caller may set them.
  std::atomic<std::int32_t> sampleRate_{48000};
  std::atomic<std::int32_t> frameLength_{480};
  std::atomic<float> maskValue_{0.6f};
  std::uint8_t dualMic_ = 0;
  std::atomic<std::int32_t> channels_{2};
  float scratch_[kTaskMaxReadFrames + 1] = {};
  float farScaled_[kTaskMaxWrite] = {};
  std::unique_ptr<float[]> delayLine_;
  std::int32_t delay_ = 0;
  std::atomic<std::uint8_t> process_{1};
  std::atomic<std::uint8_t> running_{1};
  std::uint8_t sync_ = 0;
  bool hasWorker_ = false;
  std::chrono::nanoseconds writeWait_ = kTaskFrameWait;
  // One writer per queue at a time: the delay line (near end) and the
  // scaled far end are its storage, also while it waits for room without
  // the task mutex. Taken before the task mutex.
  std::mutex nearWriter_;
  std::mutex farWriter_;
  // Counts starts and stops, under the task mutex: a writer that waited
  // for room drops the rest of its block when the stream changed meanwhile.
  std::uint64_t stream_ = 0;
  std::mutex mutex_;
};

// Configuration value readers for the engines' key tables: each logs the
// found or not-found message and returns the value or the default.
// Numbers read as integers count as not found outside the int range.
// True when key holds a number in the int range; logs found with it.
bool config_int_value(const nlohmann::json& doc, const char* key, const char* found, int* out);
int config_int(const nlohmann::json& doc, const char* key, int def, const char* found, const char* missing);
float config_number(const nlohmann::json& doc, const char* key, float def, const char* found,
                    const char* missing);
// Only floating-point literals count (an integer literal does not).
float config_float_only(const nlohmann::json& doc, const char* key, float def, const char* found,
                        const char* missing);
std::uint8_t config_bool(const nlohmann::json& doc, const char* key, std::uint8_t def, const char* found,
                         const char* missing);

}  // namespace qk::eng
