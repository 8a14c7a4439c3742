/*
 * Carries one audio stream from its writers to its reader. Writes split near-end or far-end
 * samples into 10 ms chunks for two input queues, the near end first passing an optional delay
 * line; readBuffer takes mono results from the output queue and copies them to each channel.
 * startTask opens a stream, and stopTask clears it or leaves it for finishStream to close. Both
 * advance stream_ under mutex_, so a write that was waiting for room notices and drops its
 * remainder. Configuration text is parsed here and applied through parts_.
 */
#include "speech_task.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine_log.h"
#include "platform/paths.h"

namespace qk::eng {

// parts is kept by reference, so it must outlive the task. The delay line starts zeroed; its noise
// comes only with startTask.
SpeechTask::SpeechTask(const SpeechTaskParts& parts, bool isSync) : parts_(parts) {
  front_log_open(parts_.log_file);
  front_log_print("default maskvalue is 1.f, vespra");
  front_log_print("cycle task init %p", static_cast<void*>(this));
  inputQue_.setName("inputQue");
  farendQue_.setName("farendQue");
  outputQue_.setName("outputQue");
  sync_ = isSync ? 1 : 0;
  sampleRate_ = parts_.sample_rate;
  frameLength_ = parts_.sample_rate / 100;
  delayLine_ = std::make_unique<float[]>(static_cast<std::size_t>(parts_.delay_line));
}

// Wakes queue waiters but joins no thread: a derived class with a worker must end it before this
// destructor runs, because the queues and mutexes are destroyed right after.
SpeechTask::~SpeechTask() { releaseQueues(); }

void SpeechTask::releaseQueues() {
  // Cleared before the queues are released, so a worker woken by a release already finds running()
  // false.
  running_ = 0;
  inputQue_.release();
  outputQue_.release();
  farendQue_.release();
}

void SpeechTask::reportError(const char* message) {
  front_log_print("%s", message);
  if (errorCb_) errorCb_(ProcessErrorMessage, message);
}

// The values run from 0 to 0.018: r = 27 leaves 7, and 7 / 500 is 0.014.
void SpeechTask::fillStartNoise() {
  for (int i = 0; i < parts_.delay_line; ++i) {
    const int r = parts_.next_random ? parts_.next_random(*this) : std::rand();
    delayLine_[i] = static_cast<float>(r % 10) / 500.0f;
  }
}

bool SpeechTask::startTask() {
  // Tested before the lock, so the error callback runs without mutex_. QKProcessStopState is
  // refused as well: finishStream has to close that stream first.
  if (state_ != QKProcessLoadedState && state_ != QKProcessStoppedState) {
    front_log_print("startTask: state != QKProcessLoadedState or QKProcessStopState");
    reportError("startTask: state != QKProcessLoadedState or QKProcessStoppedState");
    return false;
  }
  std::lock_guard<std::mutex> g(mutex_);
  front_log_print("cycle start task... %p", static_cast<void*>(this));
  firstWrite_ = 1;
  firstProcess_ = 1;
  frameLength_ = sampleRate_ / 100;
  // Must come before the noise is drawn, because the reset also reseeds the generator; otherwise
  // the noise would continue the previous stream's random sequence.
  parts_.reset_states(*this);
  fillStartNoise();
  inputQue_.cleanQueue();
  farendQue_.cleanQueue();
  outputQue_.cleanQueue();
  ++stream_;
  state_ = QKProcessStartState;
  front_log_print("cycle start task succ! %p", static_cast<void*>(this));
  return true;
}

void SpeechTask::stopTask(bool flush) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ != QKProcessStartState) {
      refused = true;
    } else {
      front_log_print("cycle stop task... %p", static_cast<void*>(this));
      ++stream_;
      inputQue_.stopWrite();
      farendQue_.stopWrite();
      // Without flush, samples already queued stay for a worker, and the task remains in
      // QKProcessStopState until finishStream. With flush nothing is left to process, so the state
      // goes straight to Stopped.
      if (flush) {
        inputQue_.cleanQueue();
        farendQue_.cleanQueue();
        outputQue_.cleanQueue();
        state_ = QKProcessStoppedState;
      } else {
        state_ = QKProcessStopState;
      }
    }
  }
  // Outside the mutex, so a callback may call into the task.
  if (refused) reportError("stopTask: state != QKProcessStartState, you should start task first...");
}

void SpeechTask::finishStream() {
  std::lock_guard<std::mutex> g(mutex_);
  firstWrite_ = 1;
  inputQue_.cleanQueue();
  // Set before the output ends: startTask tests the state without waiting for mutex_, so a reader
  // that restarts on seeing the end must already find Stopped.
  state_ = QKProcessStoppedState;
  outputQue_.stopWrite();
}

bool SpeechTask::syncFrameAccepted(const SyncFrameRules& rules, const float* mic, const float* farend,
                                   std::size_t len, const float* out, const void* out2,
                                   std::size_t out2_len) const {
  const int fl = frameLength();
  if (len != static_cast<std::size_t>(rules.channels * fl)) {
    front_log_print("input len must be %d, but now = %zu", rules.channels * fl, len);
    return false;
  }
  if (!isSync()) {
    front_log_print("you must call qorvak_new_qktask(), set isSync for true");
    return false;
  }
  // An engine that reads fixed 480-sample blocks: other rates would reach
  // it from the wrong positions.
  if (rules.rate_48k_only && sampleRate() != 48000) {
    front_log_print("sync process needs sample rate 48000, but now = %d", sampleRate());
    return false;
  }
  if (out2 && out2_len < rules.out2_min) {
    front_log_print("resample_len must greater than or equal to %d,but now =%d", static_cast<int>(rules.out2_min),
                    static_cast<int>(out2_len));
    return false;
  }
  if (!mic || !farend || !out) {
    front_log_print("sync process: input or output point is NULL");
    return false;
  }
  return true;
}

// Puts the new samples delay_ floats into the line and returns its start, which holds older audio.
// With a delay of 960 and blocks of 480, the first two calls return start noise and the third
// returns the first block, provided delayShift follows each call.
const float* SpeechTask::delayIn(const float* block, std::size_t n) {
  if (delay_ <= 0) return block;
  std::memcpy(delayLine_.get() + delay_, block, n * sizeof(float));
  return delayLine_.get();
}

void SpeechTask::delayShift(std::size_t n) {
  if (delay_ <= 0) return;
  const std::size_t total = static_cast<std::size_t>(parts_.delay_line);
  float* line = delayLine_.get();
  // The ranges overlap, hence memmove. A block of 480 written at offset 960 moves to 480. n must
  // not exceed the line length, or total - n would wrap around.
  std::memmove(line, line + n, (total - n) * sizeof(float));
  std::fill(line + (total - n), line + total, 0.0f);
}

void SpeechTask::writeQueue(FloatRingQueue& q, const float* samples, std::size_t count, bool near) {
  if (state_ != QKProcessStartState) {
    reportError(near ? "writeAudio: state != QKProcessStartState" : "writeFarendAudio: state != QKProcessStartState");
    return;
  }
  std::lock_guard<std::mutex> writer(near ? nearWriter_ : farWriter_);
  std::unique_lock<std::mutex> g(mutex_);
  if (firstWrite_) {
    if (near)
      front_log_print("write data... %p", static_cast<void*>(this));
    else
      front_log_print("write farend data... %p", static_cast<void*>(this));
  }
  if (!samples) {
    front_log_print(near ? "write: input point is NULL" : "write farend: input point is NULL");
    return;
  }
  if (count == 0) {
    front_log_print(near ? "write len <= 0" : "write farend len <= 0");
    return;
  }
  if (count > kTaskMaxWrite) {
    if (near)
      front_log_print("write len is too large : %zd", static_cast<std::ptrdiff_t>(count));
    else
      front_log_print("write farend len is too large : %zd", static_cast<std::ptrdiff_t>(count));
    return;
  }
  // Refused writes have returned by now, so they never enter the delay line. The delay counts
  // single floats: with two interleaved channels an odd delay would swap them.
  const float* block = near ? delayIn(samples, count) : samples;
  if (!near && parts_.farend_divisor != 1.0f) {
    // count is at most kTaskMaxWrite, the size of the scaled copy.
    for (std::size_t i = 0; i < count; ++i) farScaled_[i] = samples[i] / parts_.farend_divisor;
    block = farScaled_;
  }
  const std::uint64_t stream = stream_;
  // One 10 ms piece across the channels: 48000 / 100 * 2 is 960, so the largest write of 14400
  // floats makes 15 chunks. The last chunk may be shorter.
  const std::size_t chunk = static_cast<std::size_t>(sampleRate_ / 100 * channels_);
  // Without a worker nothing drains the queue: a chunk that does not fit is
  // refused at once. With one, the call waits for room once, at most
  // writeWait_, with the task mutex free so that a stop, a start or the
  // other queue's writer goes on meanwhile; then what does not fit is
  // dropped.
  bool waited = !hasWorker_;
  // The zero time point means no deadline yet. It is set at the first full chunk and then kept, so
  // writeWait_ covers the whole write, not each chunk.
  FloatRingQueue::Clock::time_point deadline{};
  bool streamEnded = false;
  for (std::size_t at = 0; at < count; at += chunk) {
    const std::size_t n = std::min(chunk, count - at);
    int r = q.tryWriteAudio(block + at, n);
    // A successful wait leaves waited false, so if the room is gone again the loop waits for the
    // rest of the deadline. A failed wait sets it, which allows one last try and no waiting for
    // later chunks.
    while (r == FloatRingQueue::kFull && !waited) {
      if (deadline == FloatRingQueue::Clock::time_point{}) deadline = FloatRingQueue::Clock::now() + writeWait_;
      g.unlock();
      waited = !q.waitForRoom(n, deadline);
      g.lock();
      if (stream_ != stream) {
        streamEnded = true;
        break;
      }
      r = q.tryWriteAudio(block + at, n);
    }
    if (streamEnded) {
      front_log_print("%s: stream stopped while waiting for room, %zu samples dropped", q.name().c_str(), count - at);
      break;
    }
    if (r == FloatRingQueue::kFull) {
      front_log_print("%s is full, %zu samples dropped", q.name().c_str(), count - at);
      break;
    }
    // Any other result ends the write too. The delay line still shifts by the full count below, so
    // dropped samples do not change the delay of later ones.
    if (r != FloatRingQueue::kWritten) break;
  }
  // A start while this write waited has filled the line anew.
  if (near && !streamEnded) delayShift(count);
}

void SpeechTask::writeAudio(const float* samples, std::size_t count) { writeQueue(inputQue_, samples, count, true); }

void SpeechTask::writeFarendAudio(const float* samples, std::size_t count) {
  writeQueue(farendQue_, samples, count, false);
}

std::size_t SpeechTask::readBuffer(float* out, std::size_t len, bool* ended, bool* padded, bool pad) {
  if (!out) {
    front_log_print("read: buffer is NULL");
    return 0;
  }
  if (len == 0) {
    front_log_print("read: input len <= 0");
    return 0;
  }
  const std::size_t ch = static_cast<std::size_t>(channels_);
  // Works in whole frames: with two channels, a len of 960 asks the mono output queue for 480
  // samples.
  std::size_t frames = len / ch;
  // The scratch holds kTaskMaxReadFrames frames; a larger request is cut.
  bool clamped = false;
  if (frames > kTaskMaxReadFrames) {
    frames = kTaskMaxReadFrames;
    clamped = true;
  }
  std::fill(scratch_, scratch_ + frames, 0.0f);
  std::size_t n = frames;
  const bool end = outputQue_.readAvailable(scratch_, &n);
  if (ended) *ended = end;
  if (pad && n < frames) {
    front_log_print("padding zero %d, %d", static_cast<int>(len), static_cast<int>(n));
    // The silence goes in front, so the audio finishes at the end of the buffer: 300 of 480 frames
    // give lead = 180, zeros in frames 0 to 179 and scratch_[0] in frame 180.
    const std::size_t lead = frames - n;
    for (std::size_t i = frames; i-- > 0;) {
      const float v = i >= lead ? scratch_[i - lead] : 0.0f;
      for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] = v;
    }
    if (padded) *padded = true;
    return clamped ? frames * ch : len;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < ch; ++c) out[i * ch + c] = scratch_[i];
  if (padded) *padded = false;
  return n * ch;
}

bool SpeechTask::loadConfig(const char* path) try {
  if (!path) return false;
  std::ifstream in(platform::native_path(path));
  if (!in) {
    front_log_print("input json file is error: %s", path);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  front_log_print("input params: %s", text.c_str());
  return loadParams(text.c_str());
} catch (...) {  // out of memory: nothing leaves the exported interface
  return false;
}

bool SpeechTask::loadParams(const char* text) try {
  if (!text) return false;
  // With exceptions off, malformed text yields a discarded value instead of a throw. A null
  // document counts as an empty object, so apply_params still runs, without keys; an array or a
  // number is refused.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    front_log_print("input json file parse error: %s", text);
    return false;
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  parts_.apply_params(*this, doc);
  return true;
} catch (...) {
  return false;
}

// windows_folder must end with its separator, since the file name is appended directly. Of several
// matches only the first is read, in the order find_files gives.
bool SpeechTask::loadFirstConfig(const char* windows_folder, const char* pattern) {
  std::string path = windows_folder;
  const auto found = platform::find_files(std::string(windows_folder) + pattern);
  if (!found.empty()) path += std::string(platform::base_name(found.front()));
  else path.clear();
  front_log_print("Read Path: %s", path.c_str());
  if (found.empty()) return false;
  return loadConfig(path.c_str());
}

void SpeechTask::setChannels(int n) {
  if (n == channels_) return;
  if (n != 1 && n != 2 && !(parts_.four_channels && n == 4)) {
    front_log_print(parts_.four_channels ? "channels must be 1, 2 or 4" : "channels must be 1 or 2");
    return;
  }
  front_log_print("update channel: %d", n);
  channels_ = n;
}

void SpeechTask::setDelaySamples(int d) {
  // With the default limits the largest delay is 19199; adding the largest write of 14400 gives
  // 33599 floats, within the line's 38400. Zero bypasses the line.
  if (d < 0 || d >= parts_.max_delay) return;
  front_log_print("set delay samples : %d", d);
  delay_ = d;
}

void SpeechTask::setSampleRate(int rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    front_log_print("unsupport set samplerate: %d", rate);
    return;
  }
  if (rate == sampleRate_) return;
  front_log_print("update sample rate : %d", rate);
  sampleRate_ = rate;
  frameLength_ = rate / 100;
  // Queued samples belong to the old rate and cannot be mixed with new ones, so the queues are
  // emptied along with the engine reset. Setting the current rate again returns earlier and keeps
  // them.
  parts_.reset_states(*this);
  inputQue_.cleanQueue();
  farendQue_.cleanQueue();
  outputQue_.cleanQueue();
}

bool SpeechTask::setMaskValue(float v) {
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(v >= 0.0f && v <= 1.0f)) return false;
  maskValue_ = v;
  return true;
}

bool SpeechTask::setNoiseSuppressDB(int db) {
  if (db < -40 || db > 0) {
    front_log_print("noise suppress db must be in (-40, 0): %d", db);
    return false;
  }
  front_log_print("set noise suppress db: %d", db);
  return true;
}

void SpeechTask::setDualMic(bool on) {
  front_log_print("enableDualMic: %d", on ? 1 : 0);
  dualMic_ = on ? 1 : 0;
}

void SpeechTask::setEnableProcess(bool on) {
  process_ = on ? 1 : 0;
  front_log_print("ns enable %s", on ? "true" : "false");
}

void SpeechTask::setEnableDumpAudio(bool on) {
  front_log_print("set enable dump audio : %d", on ? 1 : 0);
  dumpEnabled_ = on ? 1 : 0;
}

void SpeechTask::setDumpAudioDir(const char* dir) {
  front_log_print("dump audio dir: %s", dir ? dir : "");
  std::lock_guard<std::mutex> g(dumpMutex_);
  try {
    dumpDir_ = dir ? dir : "";
  } catch (...) {
    dumpDir_.clear();
  }
}

std::string SpeechTask::dumpDir() const {
  // Copied under the lock: a reference would let the caller read the string while the setter
  // changes it.
  std::lock_guard<std::mutex> g(dumpMutex_);
  return dumpDir_;
}

void SpeechTask::setEnableLog(bool on) { set_log_enabled(on ? 1 : 0); }

bool SpeechTask::setErrorCallback(ErrorCallback cb) {
  errorCb_ = cb;
  return true;
}

bool SpeechTask::setSuccessCallback(SuccessCallback cb) {
  successCb_ = cb;
  return true;
}

namespace {
const nlohmann::json* find_key(const nlohmann::json& doc, const char* key) {
  // The result points into doc, so it is valid only while doc lives unchanged.
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}
}  // namespace

// found is a printf format taking one int. On false, *out is left untouched and nothing is logged.
bool config_int_value(const nlohmann::json& doc, const char* key, const char* found, int* out) {
  const nlohmann::json* v = find_key(doc, key);
  if (!v || !v->is_number()) return false;
  // Outside the int range the conversion has no defined result: such a
  // value counts as not found.
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  int i = 0;
  // Tested first because nlohmann::json also reports unsigned values as integers. 3000000000 is
  // refused here.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return false;
    i = static_cast<int>(u);
  } else if (v->is_number_integer()) {
    const auto s = v->get<std::int64_t>();
    if (s < lo || s > hi) return false;
    i = static_cast<int>(s);
  } else {
    const double d = v->get<double>();
    // The bounds lie one beyond the int range because the cast truncates: 2147483647.9 becomes
    // 2147483647, while 2147483648.0 is refused. NaN fails as well.
    if (!(d > static_cast<double>(lo) - 1.0 && d < static_cast<double>(hi) + 1.0)) return false;
    i = static_cast<int>(d);
  }
  front_log_print(found, i);
  std::printf("%d\n", i);
  *out = i;
  return true;
}

int config_int(const nlohmann::json& doc, const char* key, int def, const char* found, const char* missing) {
  int i = 0;
  if (config_int_value(doc, key, found, &i)) return i;
  front_log_print(missing, def);
  return def;
}

float config_number(const nlohmann::json& doc, const char* key, float def, const char* found,
                    const char* missing) {
  const nlohmann::json* v = find_key(doc, key);
  if (v && v->is_number()) {
    const float f = static_cast<float>(v->get<double>());
    front_log_print(found, static_cast<double>(f));
    std::printf("%f\n", static_cast<double>(f));
    return f;
  }
  front_log_print(missing, static_cast<double>(def));
  return def;
}

float config_float_only(const nlohmann::json& doc, const char* key, float def, const char* found,
                        const char* missing) {
  const nlohmann::json* v = find_key(doc, key);
  // A literal 1 logs missing and yields def; 1.0 goes on to config_number.
  if (v && v->is_number_float()) return config_number(doc, key, def, found, missing);
  front_log_print(missing, static_cast<double>(def));
  return def;
}

std::uint8_t config_bool(const nlohmann::json& doc, const char* key, std::uint8_t def, const char* found,
                         const char* missing) {
  const nlohmann::json* v = find_key(doc, key);
  // Only true and false count; a 1 or a quoted "true" yields def.
  if (v && v->is_boolean()) {
    const int b = v->get<bool>() ? 1 : 0;
    front_log_print(found, b);
    std::printf("%d\n", b);
    return static_cast<std::uint8_t>(b);
  }
  front_log_print(missing, static_cast<int>(def));
  return def;
}

}  // namespace qk::eng
