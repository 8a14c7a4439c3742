// Recording doubles of the shell's services and a model set that records
// what the engine hands it, for the engine tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AddressRegistry.h"
#include "DefaultAudioProcessEngine.h"
#include "EngineServices.h"
#include "LogPrint.h"
#include "VoxpipeApi.h"
#include "table_model_set.h"

namespace micfx {

using Calls = std::vector<std::string>;

// What the recording task functions saw, on the engine's thread.
inline Calls g_taskCalls;
// Holds one entry per reset_pipeline call, with or without a task; a null document is stored as an
// empty string, so index n is the nth reset since the last clear.
inline std::vector<std::string> g_resetDocs;
inline std::vector<std::string> g_params;
// One entry in each list per audio_process_float call that had a task, so g_nears[i] and g_fars[i]
// come from the same call.
inline std::vector<std::vector<float>> g_nears, g_fars;
// Calls that reached the task functions without a task, by name.
inline Calls g_nullTaskCalls;
// Only the addresses of these slots matter: they serve as task handles that are non-null and
// distinct for eight creations in a row. The ints are not read or written here.
inline int g_taskStore[8];
inline int g_nextTask = 0;
// The pipeline's answer: out[i] = near[i] * g_processGain.
inline float g_processGain = 1.0f;

// Call this while no engine is running: the lists are plain globals without a lock. g_nextTask is
// left alone, so handles go on round the ring instead of starting again at the first slot.
inline void ClearTaskRecord() {
  g_taskCalls.clear();
  g_resetDocs.clear();
  g_params.clear();
  g_nears.clear();
  g_fars.clear();
  g_nullTaskCalls.clear();
  g_processGain = 1.0f;
}

// Only notes the name and returns; each task function decides for itself how to go on without a
// task. A test can then check that g_nullTaskCalls stayed empty.
inline void NoteTask(const void* task, const char* call) {
  if (!task) g_nullTaskCalls.push_back(call);
}

// The lambdas capture nothing and keep their state in the globals above, so tables from separate
// calls of this function share one record and one handle counter.
inline VoxpipeApi RecordingTaskApi() {
  VoxpipeApi api;
  api.new_qktask = [](const char*, int) -> void* {
    g_taskCalls.push_back("new_qktask");
    // The ninth creation (counter 8, 8 % 8 = 0) returns the first slot's address again, so
    // comparing handles tells tasks apart only within eight creations.
    return &g_taskStore[g_nextTask++ % 8];
  };
  // Sets the caller's handle to null after recording, so a second delete through the same variable
  // shows up in g_nullTaskCalls.
  api.delete_qktask = [](void** t) {
    NoteTask(t ? *t : nullptr, "delete_qktask");
    g_taskCalls.push_back("delete_qktask");
    *t = nullptr;
    return true;
  };
  api.stop_task = [](void* t, bool now) {
    NoteTask(t, "stop_task");
    g_taskCalls.push_back(std::string("stop_task ") + (now ? "1" : "0"));
    return true;
  };
  api.reset_pipeline = [](void* t, const char* doc) {
    NoteTask(t, "reset_pipeline");
    // The text differs without a task, so the order of resets with and without one can be read
    // from g_taskCalls alone.
    g_taskCalls.push_back(t ? "reset_pipeline" : "reset_pipeline null");
    g_resetDocs.push_back(doc ? doc : "");
  };
  api.set_samplerate = [](void* t, int r) {
    NoteTask(t, "set_samplerate");
    g_taskCalls.push_back("set_samplerate " + std::to_string(r));
  };
  api.set_far_samplerate = [](void* t, int r) {
    NoteTask(t, "set_far_samplerate");
    g_taskCalls.push_back("set_far_samplerate " + std::to_string(r));
  };
  api.set_channels = [](void* t, int c) {
    NoteTask(t, "set_channels");
    g_taskCalls.push_back("set_channels " + std::to_string(c));
  };
  api.set_far_channels = [](void* t, int c) {
    NoteTask(t, "set_far_channels");
    g_taskCalls.push_back("set_far_channels " + std::to_string(c));
  };
  api.set_delay_ms = [](void* t, int ms) {
    NoteTask(t, "set_delay_ms");
    g_taskCalls.push_back("set_delay_ms " + std::to_string(ms));
  };
  api.clean_buffer = [](void* t, int n) {
    NoteTask(t, "clean_buffer");
    g_taskCalls.push_back("clean_buffer " + std::to_string(n));
    return true;
  };
  api.set_module_parameter = [](void* t, const char* text) {
    NoteTask(t, "set_module_parameter");
    g_taskCalls.push_back("set_module_parameter");
    g_params.push_back(text ? text : "");
  };
  // Processing is not added to g_taskCalls, which keeps that list to control calls; count the
  // blocks by the size of g_nears. Without a task nothing is copied or written to out, and the
  // result is -1.
  api.audio_process_float = [](void* t, const float* nearData, size_t count, const float* farData,
                               size_t farCount, float* out) -> int {
    NoteTask(t, "audio_process_float");
    if (!t) return -1;
    // Both inputs are copied before out is written, so the record holds the true input even when
    // out and nearData are the same buffer. A far count of 0 adds an empty vector, which keeps the
    // two lists aligned.
    g_nears.emplace_back(nearData, nearData + count);
    g_fars.emplace_back(farData, farData + farCount);
    for (size_t i = 0; i < count; ++i) out[i] = nearData[i] * g_processGain;
    return int(count);
  };
  api.set_dump_audio_dir = [](void* t, const char* dir) {
    NoteTask(t, "set_dump_audio_dir");
    g_taskCalls.push_back(std::string("set_dump_audio_dir ") + dir);
  };
  api.set_enable_dump_audio = [](void* t, bool on) {
    NoteTask(t, "set_enable_dump_audio");
    g_taskCalls.push_back(std::string("set_enable_dump_audio ") + (on ? "1" : "0"));
  };
  return api;
}

// A converter that picks the nearest earlier input sample per channel.
class PickConverter : public samp_convert {
 public:
  // The channel count divides the sample counts in Convert, so it must not be 0.
  explicit PickConverter(int32_t channels) : ch_(channels) {}
  // Both counts are samples over all channels, not frames. With 2 channels, 960 in and 320 out
  // mean 480 and 160 frames: output frame 1 takes input frame 1 * 480 / 160 = 3, and frame 159
  // takes 477. There is no filtering, and when the rate goes up frames are repeated.
  int32_t Convert(const float* in, int32_t inCount, float* out, int32_t outCount,
                  int32_t) override {
    const int32_t inFrames = inCount / ch_, outFrames = outCount / ch_;
    // f stays below outFrames, so the picked index stays below inFrames. The product is formed in
    // 64 bits so that long buffers cannot overflow it. With outFrames 0 the loop body, and so the
    // division, is not reached.
    for (int32_t f = 0; f < outFrames; ++f)
      for (int32_t c = 0; c < ch_; ++c)
        out[f * ch_ + c] = in[int32_t(int64_t(f) * inFrames / outFrames) * ch_ + c];
    return outCount;
  }

 private:
  int32_t ch_;
};

// A list of call texts that threads append to and tests wait on.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk the list while other threads go on appending.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }
  // Counts by prefix, so a short one can match more than intended: "SetRMS 1" also counts "SetRMS
  // 10 x". Include the following space or argument to be exact.
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    // rfind with position 0 can match only at the start of the text, which makes this a
    // starts-with test; the bool adds 0 or 1.
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits until `n` calls start with prefix (at most ten seconds: a loaded
  // machine under the thread checker).
  bool wait_for(const std::string& prefix, size_t n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    // The condition is tested before the first wait, so calls logged earlier count too. To wait
    // for a further call, raise n or clear the log first. A time-out returns false unless the
    // condition holds by then, so the result must be checked.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.rfind(prefix, 0) == 0;
      return k >= n;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The answers a RecordingClient gives. The engines' service workers read
// them while a test changes them, so both go through the client's lock.
struct ClientAnswers {
  AlgParams answer{"shared", true, false, "AI", false, false};
  // A negative result makes GetAlgParams leave the caller's params untouched; zero or above fills
  // them. deviceTypeResult, uiResult and headsetResult work the same way.
  int32_t algResult = 0;
  // A name that is absent here makes GeneralGet return -1 and leave the value as it was, so an
  // empty map means that no such setting can be read.
  std::map<std::string, int32_t> general;
  int32_t hingeAngle = 0;
  int32_t hingeAccuracy = 4;
  float posturePhi = -1.0f;
  float postureTheta = -1.0f;
  // Only a negative value is passed on; GetPosture returns 0 for anything else.
  int32_t postureResult = 0;
  std::string deviceType = "unknown";
  int32_t deviceTypeResult = 0;
  std::string functions;
  // Unlike the other results, any nonzero value, positive ones included, ends GetSpeakerID before
  // the buffer or type is written.
  int32_t speakerResult = 0;
  int32_t speakerType = 0;
  std::vector<float> voiceprint;
  std::string uiVersion = "v7";
  int32_t uiResult = 0;
  HeadSetStatusReply headset{"active", true, false, 1};
  int32_t headsetResult = 0;
};

// A value seen under its lock for as long as this lives: one statement,
// as in `client->edit()->algResult = -1;`.
template <class T>
class LockedView {
 public:
  // The mutex is not recursive, so a thread must hold only one view of the same client at a time.
  // Two edit() calls in one statement would lock it twice, as would calling a client method that
  // reads the answers while a named view is alive.
  LockedView(std::mutex& m, T& value) : lock_(m), value_(value) {}
  T* operator->() { return &value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T& value_;
};

// Most replies are logged before the answers are read, so a successful wait on the log means that
// the call has begun, not that its reply is complete. An answer changed right after such a wait
// may still reach that call.
class RecordingClient : public ServiceClient {
 public:
  int32_t GetDeviceType(const std::string& id, std::string& type) override {
    log.add("GetDeviceType " + id);
    // The named view holds the lock until the function returns, so the type and the result come
    // from the same state of the answers.
    auto a = edit();
    if (a->deviceTypeResult >= 0) type = a->deviceType;
    return a->deviceTypeResult;
  }
  int32_t GetAlgParams(const std::string& link, AlgParams& params, const std::string& id,
                       uint32_t apoId) override {
    log.add("GetAlgParams " + link + " " + id);
    auto a = edit();
    if (a->algResult >= 0) params = a->answer;
    return a->algResult;
  }
  int32_t GeneralGet(const std::string& name, int32_t& value, const std::string& id) override {
    log.add("GeneralGet " + name + " " + id);
    auto a = edit();
    auto it = a->general.find(name);
    if (it == a->general.end()) return -1;
    value = it->second;
    return 0;
  }
  int32_t SetRMS(uint32_t value, const std::string& name) override {
    log.add("SetRMS " + std::to_string(value) + " " + name);
    return 0;
  }
  int32_t GetPosture(float& phi, float& theta) override {
    log.add("GetPosture");
    auto a = edit();
    if (a->postureResult < 0) return a->postureResult;
    phi = a->posturePhi;
    theta = a->postureTheta;
    return 0;
  }
  int32_t GetHinge(int32_t& angle, int32_t& accuracy) override {
    log.add("GetHinge");
    auto a = edit();
    angle = a->hingeAngle;
    accuracy = a->hingeAccuracy;
    return 0;
  }
  int32_t GeneralSet(const std::string& name, int32_t value, const std::string& id) override {
    log.add("GeneralSet " + name + " " + std::to_string(value) + " " + id);
    return 0;
  }
  int32_t GetFunctionsByEndpoint(const std::string& id, std::string& text,
                                 const std::string& link) override {
    log.add("GetFunctionsByEndpoint " + id + " " + link);
    // The temporary view lives to the end of this statement, so the string is copied under the
    // lock.
    text = edit()->functions;
    return 0;
  }
  int32_t GetSpeakerID(const std::string& id, float* buffer, size_t capacity,
                       int32_t& type) override {
    log.add("GetSpeakerID " + id);
    auto a = edit();
    if (a->speakerResult != 0) return a->speakerResult;
    // Copies the shorter of capacity and the voiceprint. With capacity 512 and 3 stored values,
    // entries 3 to 511 keep what the caller had there, and the call still succeeds.
    for (size_t i = 0; i < capacity && i < a->voiceprint.size(); ++i) buffer[i] = a->voiceprint[i];
    type = a->speakerType;
    return 0;
  }
  int32_t SetSpeakerID(const std::string& id, const float* embedding, uint32_t apoId) override {
    {
      // The embedding is stored before the call is logged, so a test that waits for "SetSpeakerID"
      // finds it in sentEmbeddings(). The inner scope frees this lock before the log takes its
      // own.
      std::lock_guard<std::mutex> lock(m_);
      // Reads 512 floats whatever the caller holds, so the embedding must be at least that long.
      sent.emplace_back(embedding, embedding + 512);
    }
    log.add("SetSpeakerID " + id + " " + std::to_string(apoId));
    return 0;
  }
  int32_t SetRegInfo(const std::string& path, const std::string& name, uint32_t value) override {
    log.add("SetRegInfo " + path + " " + name + " " + std::to_string(value));
    return 0;
  }
  int32_t APOSessionNotification(uint32_t apoId, int32_t state, const std::string& id,
                                 int32_t modeIndex, const std::string& type) override {
    log.add("APOSessionNotification " + std::to_string(apoId) + " " + std::to_string(state) +
            " " + id + " " + std::to_string(modeIndex) + " [" + type + "]");
    return 0;
  }
  int32_t GetUIVersion(std::string& version) override {
    log.add("GetUIVersion");
    auto a = edit();
    if (a->uiResult >= 0) version = a->uiVersion;
    return a->uiResult;
  }
  int32_t GetHeadSetStatus(HeadSetStatusReply& reply) override {
    log.add("GetHeadSetStatus");
    auto a = edit();
    if (a->headsetResult >= 0) reply = a->headset;
    return a->headsetResult;
  }
  std::vector<std::vector<float>> sentEmbeddings() {
    std::lock_guard<std::mutex> lock(m_);
    return sent;
  }
  // The answers, locked until the end of the statement that edits them.
  LockedView<ClientAnswers> edit() { return LockedView<ClientAnswers>(answersLock_, answers_); }

  CallLog log;

 private:
  std::mutex m_;
  std::vector<std::vector<float>> sent;
  std::mutex answersLock_;
  ClientAnswers answers_;
};

// The real-time thread's own drain of what the stream holds: what a test
// hands on for it (engine, clock time the packets must begin before).
using LoopbackDrain = std::function<void(AudioProcessEngine*, uint64_t)>;

// Starts no thread and delivers no audio by itself; packets reach the engine only through the
// drain function of the test. It keeps a reference to the log and a pointer to the drain, so the
// owner of both must outlive it.
class RecordingLoopback : public LoopbackCapture {
 public:
  RecordingLoopback(CallLog& log, int32_t init, const LoopbackDrain* drain)
      : log_(log), init_(init), drain_(drain) {}
  int32_t Init() override {
    log_.add("Loopback.Init");
    return init_;
  }
  void StartThread(AudioProcessEngine*) override { log_.add("Loopback.StartThread"); }
  void DrainNow(AudioProcessEngine* engine, uint64_t until) override {
    // Checks the pointer and then the function, since calling an empty std::function throws.
    // DrainNow is left out of the log, so tests cannot wait for it there.
    if (drain_ && *drain_) (*drain_)(engine, until);
  }
  void Stop() override { log_.add("Loopback.Stop"); }

 private:
  CallLog& log_;
  int32_t init_;
  const LoopbackDrain* drain_;
};

// Each capture copies these values when it is made, so a later change shows only in the next
// capture.
struct DeviceCaptureSetup {
  int32_t init = 0;
  std::string endpoint = "{0.0.1.00000000}.{second}";
  int32_t channels = 2;
  int32_t rate = 48000;
};

class RecordingDeviceCapture : public LoopbackDeviceCapture {
 public:
  RecordingDeviceCapture(CallLog& log, DeviceCaptureSetup setup) : log_(log), setup_(setup) {}
  int32_t InitCapture() override {
    log_.add("Device.InitCapture");
    return setup_.init;
  }
  std::string EndpointId() const override { return setup_.endpoint; }
  int32_t Channels() const override { return setup_.channels; }
  int32_t SampleRate() const override { return setup_.rate; }
  void Release() override { log_.add("Device.Release"); }
  void StartCaptureThread(AudioProcessEngine*) override { log_.add("Device.Start"); }
  void StopCaptureThread() override { log_.add("Device.Stop"); }
  void Wake() override {}
  void DisableUplinkEnhancement() override {
    // Logs only a change of state: two disables followed by two clears give one line each, and a
    // clear with no earlier disable gives none.
    if (!disabled_) log_.add("Device.DisableUplinkEnhancement");
    disabled_ = true;
  }
  void ClearEnhancementFlag() override {
    if (disabled_) log_.add("Device.ClearEnhancementFlag");
    disabled_ = false;
  }

 private:
  CallLog& log_;
  DeviceCaptureSetup setup_;
  bool disabled_ = false;
};

class RecordingMonitor : public CSelfLearnningMonitor {
 public:
  explicit RecordingMonitor(CallLog& log) : log_(log) {}
  void Init(uint32_t, const std::string& id) override { log_.add("Monitor.Init " + id); }
  void UnInit(uint32_t) override { log_.add("Monitor.UnInit"); }
  void UpdataTime(uint32_t apoId, uint32_t) override {
    log_.add("Monitor.UpdataTime " + std::to_string(apoId));
  }
  // The one state value answers both this and GetClassId, so a test cannot set them apart.
  uint32_t GetState() override { return state; }
  uint32_t GetClassId() override { return state; }
  bool IsMeeting() override { return meeting; }
  bool GetRestriedStatus() override { return restricted; }
  void SetUserAction(int32_t v) override { log_.add("Monitor.SetUserAction " + std::to_string(v)); }
  // Read by the engine's service worker while a test changes them.
  std::atomic<bool> meeting{false};
  std::atomic<bool> restricted{false};
  // Only logs the request. GetRestriedStatus goes on returning what the test stored in restricted,
  // so a test that needs the new status must set it itself.
  void SetRestriedStatus(bool flag) override {
    log_.add(std::string("Monitor.SetRestriedStatus ") + (flag ? "1" : "0"));
  }
  std::atomic<uint32_t> state{0};

 private:
  CallLog& log_;
};

// Records the tables InitModelMap receives and whether each address then
// resolves in the registry as the modules will read it.
class RecordingModelSet : public TableModelSet {
 public:
  // The lookup happens inside this call, so an address registered only afterwards is recorded as
  // false. A second call replaces the endpoint and both tables, but resolvedAtInit keeps names
  // from the first that do not recur.
  bool InitModelMap(std::string id, AddressParams modules, ParamRefs features) override {
    endpoint = std::move(id);
    moduleTable = modules;
    featureTable = features;
    // Without a lookup function in the registry each entry is recorded as false instead of calling
    // through null.
    auto lookup = AddressRegistry().addr_lookup;
    for (const auto& [key, addr] : modules) {
      const int32_t kind = key == "apo_callback" ? QK_ADDR_CALLBACK : QK_ADDR_FLOATS;
      const uint64_t bytes = key == "apo_callback" ? 1 : 4;
      resolvedAtInit[key] = lookup && lookup(addr, bytes, kind) != nullptr;
    }
    for (const auto& [key, ref] : features) {
      const bool camera = key == "camera";
      // Features are stored by ref.name and modules by their table key, in the same map; a feature
      // with the same name as a module overwrites its result.
      resolvedAtInit[ref.name] =
          lookup && lookup(ref.value, camera ? 49152 : 3200,
                           camera ? QK_ADDR_IMAGE : QK_ADDR_FLOATS) != nullptr;
    }
    return true;
  }
  std::string endpoint;
  AddressParams moduleTable;
  ParamRefs featureTable;
  std::map<std::string, bool> resolvedAtInit;
};

// The default engine with a model set the test lists (the pool still
// follows the connection type).
class TestEngine : public DefaultAudioProcessEngine {
 public:
  TestEngine(std::shared_ptr<RecordingModelSet> set, const std::string& tag = "default",
             const std::string& id = "{0.0.1.00000000}.{mic}")
      : DefaultAudioProcessEngine(tag, id, true), set_(std::move(set)) {}
  // The base version runs for its effects and its set is dropped. Each call hands back the same
  // test set, so records from several creations gather in one object.
  std::shared_ptr<CModelSetBase> CreateModelSet() override {
    DefaultAudioProcessEngine::CreateModelSet();
    return set_;
  }

 private:
  std::shared_ptr<RecordingModelSet> set_;
};

// A performance counter the test steps (microsecond ticks).
inline std::atomic<int64_t> g_fakeNow{1000000};
// Time stands still until a test changes g_fakeNow. At 1000000 ticks a second, adding 10000 moves
// the clock on by 10 ms. The value carries over between tests in one process, so measure from its
// current reading.
inline int64_t fake_counter() { return g_fakeNow.load(); }
inline int64_t fake_frequency() { return 1000000; }

// Engine services made of the doubles above, all recording into one log.
struct Doubles {
  // The client writes to a log of its own, client->log, not to the one below, so the order between
  // a service call and a capture call cannot be read from either.
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  CallLog log;  // captures, converters, detectors, monitor
  int32_t loopbackInit = 0;
  LoopbackDrain loopbackDrain;
  DeviceCaptureSetup device;
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>(log);
  bool threadsFail = false;
  bool realConverter = false;
  // The shell's dump writer instead of the inert one.
  bool realDump = false;

  // The factories capture this, so the Doubles object must outlive whatever uses the returned
  // services. They read loopbackInit, device and realConverter each time they run, while
  // threadsFail and realDump are read only here and must be set before this call.
  EngineServices services() {
    EngineServices s = DefaultEngineServices();
    s.client = client;
    // Passes the address of loopbackDrain, so a drain set or replaced after the loopback was made
    // still takes effect.
    s.makeLoopback = [this] { return std::make_shared<RecordingLoopback>(log, loopbackInit, &loopbackDrain); };
    s.makeDeviceCapture = [this] { return std::make_shared<RecordingDeviceCapture>(log, device); };
    s.makeConverter = [this](ConvertFormat f, int32_t from, int32_t to) {
      log.add("Converter " + std::to_string(f.channels) + " " + std::to_string(f.samples10ms) +
              " " + std::to_string(from) + " " + std::to_string(to));
      // By default the request is logged and a null converter returned; set realConverter when a
      // test needs converted samples.
      return realConverter ? std::shared_ptr<samp_convert>(std::make_shared<PickConverter>(f.channels))
                           : std::shared_ptr<samp_convert>();
    };
    s.makeSpeakerDetection = [this](int32_t rate, int32_t ch, float dist, int32_t sta,
                                    const std::string&) {
      // The distance is logged in rounded thousandths, which keeps float digits out of the text:
      // 0.35 becomes 350. The rounding suits values from zero up.
      log.add("SpeakerDetection " + std::to_string(rate) + " " + std::to_string(ch) + " " +
              std::to_string(int(dist * 1000 + 0.5f)) + " " + std::to_string(sta));
      return std::make_shared<CSpeakerDetection>();
    };
    s.selfLearningMonitor = monitor;
    if (realDump)
      s.makeDump = [](bool on, const std::string& name) { return std::make_shared<CDump>(on, name); };
    s.perfCounter = fake_counter;
    s.perfFrequency = fake_frequency;
    if (threadsFail)
      s.startDetached = [](std::function<void()>) {
        // Throws the kind of error std::thread gives when no thread can be started. The function
        // passed in is dropped without being run.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
    return s;
  }
};

// Log lines of one test.
class LogCapture {
 public:
  // While this object lives, lines go to it instead of the earlier sink. The sink holds this, so
  // captures that overlap must end in reverse order of creation, or a sink of a destroyed one is
  // put back.
  LogCapture() {
    old_ = SetLogSink([this](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetLogSink(old_); }
  // The text must lie within a single line, and the whole capture since construction is searched,
  // not just the latest lines.
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  LogSink old_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace micfx
