// Recording doubles of the shell's services and a model set that records
// what the engine hands it, for the engine tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AddressRegistry.h"
#include "DefaultAudioProcessEngine.h"
#include "EngineServices.h"
#include "LogPrint.h"
#include "table_model_set.h"

namespace micfx {

// A list of call texts that threads append to and tests wait on.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits until `n` calls start with prefix (at most two seconds).
  bool wait_for(const std::string& prefix, size_t n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] {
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

class RecordingClient : public ServiceClient {
 public:
  int32_t GetDeviceType(const std::string& id, std::string& type) override {
    log.add("GetDeviceType " + id);
    if (deviceTypeResult >= 0) type = deviceType;
    return deviceTypeResult;
  }
  int32_t GeneralSet(const std::string& name, int32_t value, const std::string& id) override {
    log.add("GeneralSet " + name + " " + std::to_string(value) + " " + id);
    return 0;
  }
  int32_t GetFunctionsByEndpoint(const std::string& id, std::string& text,
                                 const std::string& link) override {
    log.add("GetFunctionsByEndpoint " + id + " " + link);
    text = functions;
    return 0;
  }
  int32_t GetSpeakerID(const std::string& id, float* buffer, size_t capacity,
                       int32_t& type) override {
    log.add("GetSpeakerID " + id);
    if (speakerResult != 0) return speakerResult;
    for (size_t i = 0; i < capacity && i < voiceprint.size(); ++i) buffer[i] = voiceprint[i];
    type = speakerType;
    return 0;
  }
  int32_t SetSpeakerID(const std::string& id, const float* embedding, uint32_t apoId) override {
    {
      std::lock_guard<std::mutex> lock(m_);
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
  std::vector<std::vector<float>> sentEmbeddings() {
    std::lock_guard<std::mutex> lock(m_);
    return sent;
  }

  CallLog log;
  std::string deviceType = "unknown";
  int32_t deviceTypeResult = 0;
  std::string functions;
  int32_t speakerResult = 0;
  int32_t speakerType = 0;
  std::vector<float> voiceprint;

 private:
  std::mutex m_;
  std::vector<std::vector<float>> sent;
};

class RecordingLoopback : public LoopbackCapture {
 public:
  explicit RecordingLoopback(CallLog& log, int32_t init) : log_(log), init_(init) {}
  int32_t Init() override {
    log_.add("Loopback.Init");
    return init_;
  }
  void StartThread(AudioProcessEngine*) override { log_.add("Loopback.StartThread"); }
  void Stop() override { log_.add("Loopback.Stop"); }

 private:
  CallLog& log_;
  int32_t init_;
};

struct DeviceCaptureSpec {
  int32_t init = 0;
  std::string endpoint = "{0.0.1.00000000}.{second}";
  int32_t channels = 2;
  int32_t rate = 48000;
};

class RecordingDeviceCapture : public LoopbackDeviceCapture {
 public:
  RecordingDeviceCapture(CallLog& log, DeviceCaptureSpec spec) : log_(log), spec_(spec) {}
  int32_t InitCapture() override {
    log_.add("Device.InitCapture");
    return spec_.init;
  }
  std::string EndpointId() const override { return spec_.endpoint; }
  int32_t Channels() const override { return spec_.channels; }
  int32_t SampleRate() const override { return spec_.rate; }
  void Release() override { log_.add("Device.Release"); }

 private:
  CallLog& log_;
  DeviceCaptureSpec spec_;
};

class RecordingMonitor : public CSelfLearnningMonitor {
 public:
  explicit RecordingMonitor(CallLog& log) : log_(log) {}
  void Init(uint32_t, const std::string& id) override { log_.add("Monitor.Init " + id); }
  void UnInit(uint32_t) override { log_.add("Monitor.UnInit"); }
  void UpdataTime(uint32_t apoId, uint32_t) override {
    log_.add("Monitor.UpdataTime " + std::to_string(apoId));
  }
  uint32_t GetState() override { return state; }
  void SetRestriedStatus(bool flag) override {
    log_.add(std::string("Monitor.SetRestriedStatus ") + (flag ? "1" : "0"));
  }
  uint32_t state = 0;

 private:
  CallLog& log_;
};

// Records the tables InitModelMap receives and whether each address then
// resolves in the registry as the modules will read it.
class RecordingModelSet : public TableModelSet {
 public:
  bool InitModelMap(std::string id, AddressParams modules, ParamRefs features) override {
    endpoint = std::move(id);
    moduleTable = modules;
    featureTable = features;
    auto lookup = AddressRegistry().addr_lookup;
    for (const auto& [key, addr] : modules) {
      const int32_t kind = key == "apo_callback" ? QK_ADDR_CALLBACK : QK_ADDR_FLOATS;
      const uint64_t bytes = key == "apo_callback" ? 1 : 4;
      resolvedAtInit[key] = lookup && lookup(addr, bytes, kind) != nullptr;
    }
    for (const auto& [key, ref] : features) {
      const bool camera = key == "camera";
      resolvedAtInit[ref.first] =
          lookup && lookup(ref.second, camera ? 49152 : 3200,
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
  std::shared_ptr<CModelSetBase> CreateModelSet() override {
    DefaultAudioProcessEngine::CreateModelSet();
    return set_;
  }

 private:
  std::shared_ptr<RecordingModelSet> set_;
};

// Engine services made of the doubles above, all recording into one log.
struct Doubles {
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  CallLog log;  // captures, converters, detectors, monitor
  int32_t loopbackInit = 0;
  DeviceCaptureSpec device;
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>(log);
  bool threadsFail = false;

  EngineServices services() {
    EngineServices s = DefaultEngineServices();
    s.client = client;
    s.makeLoopback = [this] { return std::make_shared<RecordingLoopback>(log, loopbackInit); };
    s.makeDeviceCapture = [this] { return std::make_shared<RecordingDeviceCapture>(log, device); };
    s.makeConverter = [this](ConvertFormat f, int32_t from, int32_t to) {
      log.add("Converter " + std::to_string(f.channels) + " " + std::to_string(f.samples10ms) +
              " " + std::to_string(from) + " " + std::to_string(to));
      return std::shared_ptr<samp_convert>();
    };
    s.makeSpeakerDetection = [this](int32_t rate, int32_t ch, float dist, int32_t sta,
                                    const std::string&) {
      log.add("SpeakerDetection " + std::to_string(rate) + " " + std::to_string(ch) + " " +
              std::to_string(int(dist * 1000 + 0.5f)) + " " + std::to_string(sta));
      return std::make_shared<CSpeakerDetection>();
    };
    s.selfLearningMonitor = monitor;
    if (threadsFail)
      s.startDetached = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
    return s;
  }
};

// Log lines of one test.
class LogCapture {
 public:
  LogCapture() {
    old_ = SetLogSink([this](const std::string&, int, const std::string& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetLogSink(old_); }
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
