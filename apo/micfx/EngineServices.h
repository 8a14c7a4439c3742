// What the capture engines use of the capture APO shell's services: the
// service client, PCM dumps, the sample-rate converter, the loopback and
// second-endpoint captures, the speaker-count detector, the self-learning
// monitor and the render endpoint volume. The shell binds the real ones;
// until then (and in tests) the process-wide table holds these interfaces'
// inert defaults, which do nothing and report failure (the render endpoint
// volume is the simulated machine's).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Dump.h"

namespace micfx {

class AudioProcessEngine;

// The service's algorithm parameters for an endpoint (GetAlgParams).
struct AlgParams {
  std::string mode;
  bool aec_status = false;
  bool raw_enable = false;
  std::string alg_type;
  bool debug = false;
  bool wfc_activate = false;

  bool operator==(const AlgParams&) const = default;
};

// The service's headset record (GetHeadSetStatus).
struct HeadSetStatusReply {
  std::string headset;
  bool headset_is_default_mic = false;
  bool headset_is_default_spk = false;
  int32_t connection_type = 255;  // 255 when the answer carries none
};

// The service's RPC commands. Every request blocks for at most the
// binding's time-out; results are negative on failure, and out values are
// then left as they were.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // Connection type of the endpoint, lower-cased.
  virtual int32_t GetDeviceType(const std::string& endpointId, std::string& type);
  virtual int32_t GetAlgParams(const std::string& link, AlgParams& params,
                               const std::string& endpointId, uint32_t apoId);
  virtual int32_t GeneralGet(const std::string& name, int32_t& value,
                             const std::string& endpointId);
  virtual int32_t GeneralSet(const std::string& name, int32_t value,
                             const std::string& endpointId);
  // Whether the service handles the endpoint (its device support check).
  virtual int32_t IsDeviceSupported(const std::string& endpointId, bool& supported);
  virtual int32_t SetRMS(uint32_t value, const std::string& name);
  virtual int32_t GetHinge(int32_t& angle, int32_t& accuracy);
  // The device posture: the screen's two angles in degrees.
  virtual int32_t GetPosture(float& phi, float& theta);
  virtual int32_t GetFunctionsByEndpoint(const std::string& endpointId, std::string& functions,
                                         const std::string& link);
  // The endpoint's hardware id, upper-cased.
  virtual int32_t GetHIDFromEndpoint(const std::string& endpointId, std::string& hid);
  // Writes the voiceprint's floats from the start of buffer (at most
  // `capacity`); type 1 for the newer or a learned voiceprint, else 0.
  virtual int32_t GetSpeakerID(const std::string& endpointId, float* buffer, size_t capacity,
                               int32_t& type);
  // Sends the first 512 floats of the embedding.
  virtual int32_t SetSpeakerID(const std::string& endpointId, const float* embedding,
                               uint32_t apoId);
  virtual int32_t SetRegInfo(const std::string& path, const std::string& name, uint32_t value);
  // Whether the service is in meeting mode.
  virtual int32_t IsMeetingMode(bool& meeting);
  // An empty notify type is left out of the request.
  virtual int32_t APOSessionNotification(uint32_t apoId, int32_t state,
                                         const std::string& endpointId, int32_t modeIndex,
                                         const std::string& notifyType);
  virtual int32_t GetUIVersion(std::string& version);
  virtual int32_t GetHeadSetStatus(HeadSetStatusReply& reply);
};

// Format of a converter: channels and samples per 10 ms over all channels.
struct ConvertFormat {
  int32_t channels = 2;
  int32_t samples10ms = 960;
};

class samp_convert {
 public:
  virtual ~samp_convert() = default;
  // May throw a standard exception.
  virtual int32_t Convert(const float* in, int32_t inCount, float* out, int32_t outCount,
                          int32_t flag) = 0;
};

class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  virtual int32_t Init() { return -1; }
  // The thread hands each packet to the engine's AsyncWriteFarInput.
  virtual void StartThread(AudioProcessEngine* engine) {}
  virtual void Wake() {}
  // On the real-time thread, when a block's reference is not on the
  // timeline yet: hands on the packets the stream holds that begin before
  // clock time `until` (100-ns units), as the thread would (woken a moment
  // ago, it may not have run yet on a loaded machine). Later packets stay
  // in the stream for the blocks that need them.
  virtual void DrainNow(AudioProcessEngine* engine, uint64_t until) {}
  // The form without a thread: Start on the thread that then calls
  // ReadSpeechPacket, which hands one packet per call to the engine.
  virtual int32_t Start() { return -1; }
  virtual int32_t ReadSpeechPacket(AudioProcessEngine* engine) { return -1; }
  virtual void Stop() {}
};

class LoopbackDeviceCapture {
 public:
  virtual ~LoopbackDeviceCapture() = default;
  virtual int32_t InitCapture() { return -1; }
  virtual std::string EndpointId() const { return {}; }
  virtual int32_t Channels() const { return 0; }
  virtual int32_t SampleRate() const { return 0; }
  // The thread hands blocks to the engine's SyncWriteInput.
  virtual void StartCaptureThread(AudioProcessEngine* engine) {}
  virtual void StopCaptureThread() {}
  virtual void Wake() {}
  virtual void Release() {}
  virtual void DisableUplinkEnhancement() {}
  virtual void ClearEnhancementFlag() {}
};

class CSpeakerDetection {
 public:
  virtual ~CSpeakerDetection() = default;
  virtual void Process(const float* samples, int32_t count) {}
};

// The process-wide voice self-learning monitor.
class CSelfLearnningMonitor {
 public:
  virtual ~CSelfLearnningMonitor() = default;
  virtual void Init(uint32_t classId, const std::string& endpointId) {}
  virtual void UnInit(uint32_t classId) {}
  virtual void UpdataTime(uint32_t apoId, uint32_t classId) {}
  virtual uint32_t GetClassId() { return 0; }
  virtual uint32_t GetState() { return 0; }
  virtual bool IsMeeting() { return false; }
  virtual bool GetRestriedStatus() { return false; }
  virtual void SetRestriedStatus(bool flag) {}
  virtual void SetUserAction(int32_t value) {}
  virtual void Wake() {}

  // The monitor of the process (the shell's, once bound).
  static CSelfLearnningMonitor* GetInstance();
};

// The default render endpoint's volume (multimedia role). Each call returns
// false when it fails.
class RenderEndpointVolume {
 public:
  virtual ~RenderEndpointVolume() = default;
  virtual bool GetVolumeRange(float& minDb, float& maxDb) = 0;
  virtual bool GetMasterLevelDb(float& levelDb) = 0;
  virtual bool SetMasterLevelDb(float levelDb) = 0;
};

// The process-wide binding of the services above. Factories may return
// null (the engine then runs without that part).
struct EngineServices {
  std::shared_ptr<ServiceClient> client;
  // The dump of streams 0 input, 1 reference, 2 output, 3 converted mix
  // (the inert default keeps every stream closed).
  std::function<std::shared_ptr<CDump>(bool enabled, const std::string& name)> makeDump;
  std::function<std::shared_ptr<samp_convert>(ConvertFormat format, int32_t fromRate,
                                              int32_t toRate)>
      makeConverter;
  std::function<std::shared_ptr<LoopbackCapture>()> makeLoopback;
  std::function<std::shared_ptr<LoopbackDeviceCapture>()> makeDeviceCapture;
  std::function<std::shared_ptr<CSpeakerDetection>(int32_t rate, int32_t channels,
                                                   float micDistanceM, int32_t staTime,
                                                   const std::string& name)>
      makeSpeakerDetection;
  std::shared_ptr<CSelfLearnningMonitor> selfLearningMonitor;
  // Null when COM, the enumerator, the default render endpoint or its
  // volume interface cannot be had.
  std::function<std::shared_ptr<RenderEndpointVolume>()> openRenderVolume;
  // The performance counter and its ticks per second (the 100 ms rule of
  // the echo reference).
  int64_t (*perfCounter)() = nullptr;
  int64_t (*perfFrequency)() = nullptr;
  // Starts a detached thread; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> startDetached;
};

// A copy of the current binding (each engine keeps the one it was made
// with).
EngineServices GetEngineServices();
// Replaces the binding; returns the one it replaced.
EngineServices SetEngineServices(EngineServices services);
// The console display: 1 on (at load), 0 off; the shell's power-setting
// notification writes it.
std::atomic<int32_t>& DisplayState();

// The current service client alone.
std::shared_ptr<ServiceClient> GetServiceClient();
// Runs body on a detached thread; false, after a log line under tag, when
// no thread can be started (the caller goes on without it).
bool StartDetachedThread(const char* tag, const char* what, std::function<void()> body);
// The inert defaults; the render endpoint volume is the machine's default
// render endpoint (multimedia role), null when the machine has none.
EngineServices DefaultEngineServices();
// The volume of the machine's default render endpoint as it is now; null
// when there is none or it has no volume.
std::shared_ptr<RenderEndpointVolume> OpenMachineRenderVolume();

}  // namespace micfx
