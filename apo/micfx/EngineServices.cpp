/*
 * Keeps the process-wide table of services that the engines work with, and fills it with defaults
 * on first use. Readers take a copy of the table, or of one entry, under a single mutex and make
 * their calls after releasing it, so a slow service does not hold up other readers. Replacing the
 * table therefore leaves earlier copies working with the old services, which their shared pointers
 * keep alive. Detached threads are started through the table too, each counted as a module lock
 * while its body runs.
 */
#include "EngineServices.h"

#include <system_error>
#include <thread>

#include "LogPrint.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/machine.h"

namespace micfx {

// These base bodies fail without touching their out parameters, so a caller's initial values
// survive. A derived client can override just the commands it supports.
int32_t ServiceClient::GetDeviceType(const std::string&, std::string&) { return -1; }
int32_t ServiceClient::GetAlgParams(const std::string&, AlgParams&, const std::string&, uint32_t) {
  return -1;
}
int32_t ServiceClient::GeneralGet(const std::string&, int32_t&, const std::string&) { return -1; }
int32_t ServiceClient::GeneralSet(const std::string&, int32_t, const std::string&) { return -1; }
int32_t ServiceClient::IsDeviceSupported(const std::string&, bool&) { return -1; }
int32_t ServiceClient::SetRMS(uint32_t, const std::string&) { return -1; }
int32_t ServiceClient::GetHinge(int32_t&, int32_t&) { return -1; }
int32_t ServiceClient::GetPosture(float&, float&) { return -1; }
int32_t ServiceClient::GetFunctionsByEndpoint(const std::string&, std::string&,
                                              const std::string&) {
  return -1;
}
int32_t ServiceClient::GetHIDFromEndpoint(const std::string&, std::string&) { return -1; }
int32_t ServiceClient::GetSpeakerID(const std::string&, float*, size_t, int32_t&) { return -1; }
int32_t ServiceClient::SetSpeakerID(const std::string&, const float*, uint32_t) { return -1; }
int32_t ServiceClient::SetRegInfo(const std::string&, const std::string&, uint32_t) { return -1; }
int32_t ServiceClient::IsMeetingMode(bool&) { return -1; }
int32_t ServiceClient::APOSessionNotification(uint32_t, int32_t, const std::string&, int32_t,
                                              const std::string&) {
  return -1;
}
int32_t ServiceClient::GetUIVersion(std::string&) { return -1; }
int32_t ServiceClient::GetHeadSetStatus(HeadSetStatusReply&) { return -1; }

namespace {

// Answers from the machine stand-in without parsing its file on each call:
// it is read on the real-time thread every buffer.
class MachineRenderVolume : public RenderEndpointVolume {
 public:
  explicit MachineRenderVolume(std::string id) : m_id(std::move(id)) {}
  bool GetVolumeRange(float& minDb, float& maxDb) override {
    return platform::machine::get_volume_range(m_id, &minDb, &maxDb, nullptr);
  }
  bool GetMasterLevelDb(float& levelDb) override {
    return platform::machine::get_master_level_db(m_id, &levelDb);
  }
  bool SetMasterLevelDb(float levelDb) override {
    return platform::machine::set_master_level_db(m_id, levelDb);
  }

 private:
  std::string m_id;
};

std::mutex& services_lock() {
  static std::mutex m;
  return m;
}
// Call with services_lock held: the reference leads to the live table, which SetEngineServices may
// be replacing. The first call builds the defaults under that lock, so DefaultEngineServices must
// not take it itself.
EngineServices& services() {
  static EngineServices s = DefaultEngineServices();
  return s;
}
}  // namespace

EngineServices DefaultEngineServices() {
  EngineServices s;
  s.client = std::make_shared<ServiceClient>();
  s.makeDump = [](bool, const std::string&) { return std::make_shared<CDump>(); };
  // The converter has no inert default object, since Convert is pure virtual; null tells the
  // engine to run without one.
  s.makeConverter = [](ConvertFormat, int32_t, int32_t) -> std::shared_ptr<samp_convert> {
    return nullptr;
  };
  s.makeLoopback = [] { return std::make_shared<LoopbackCapture>(); };
  s.makeDeviceCapture = [] { return std::make_shared<LoopbackDeviceCapture>(); };
  s.makeSpeakerDetection = [](int32_t, int32_t, float, int32_t, const std::string&) {
    return std::make_shared<CSpeakerDetection>();
  };
  s.selfLearningMonitor = std::make_shared<CSelfLearnningMonitor>();
  s.openRenderVolume = OpenMachineRenderVolume;
  s.perfCounter = platform::perf_counter;
  s.perfFrequency = platform::perf_frequency;
  s.startDetached = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return s;
}

std::shared_ptr<RenderEndpointVolume> OpenMachineRenderVolume() {
  platform::machine::co_initialize();
  std::string id = platform::machine::default_endpoint(0, 1);
  platform::machine::co_uninitialize();
  // The null outputs make this a pure probe: only the result counts, and an endpoint without a
  // volume range is treated as having no volume. The object made below keeps this id, so a later
  // change of default endpoint needs a new call.
  if (id.empty() || !platform::machine::get_volume_range(id, nullptr, nullptr, nullptr))
    return nullptr;
  return std::make_shared<MachineRenderVolume>(std::move(id));
}

EngineServices GetEngineServices() {
  std::lock_guard<std::mutex> lock(services_lock());
  return services();
}

EngineServices SetEngineServices(EngineServices s) {
  std::lock_guard<std::mutex> lock(services_lock());
  // The old table is moved out and returned, not overwritten in place, so its services are not
  // destroyed while the lock is held. A destructor that called GetServiceClient there would
  // deadlock, because the mutex is not recursive.
  EngineServices old = std::move(services());
  services() = std::move(s);
  return old;
}

std::atomic<int32_t>& DisplayState() {
  static std::atomic<int32_t> state{1};
  return state;
}

std::shared_ptr<ServiceClient> GetServiceClient() {
  std::lock_guard<std::mutex> lock(services_lock());
  return services().client;
}

bool StartDetachedThread(const char* tag, const char* what, std::function<void()> body) {
  std::function<void(std::function<void()>)> start;
  {
    std::lock_guard<std::mutex> lock(services_lock());
    // Copied out so that the lock is free before the start: a starter that ran the body at once
    // could otherwise deadlock when the body asked for a service.
    start = services().startDetached;
  }
  if (!start) return false;
  // The thread runs this library's code after the engine that started it
  // is gone: it holds a server lock, so the library is not unloaded under it.
  platform::com::module_locks().fetch_add(1);
  try {
    start([body = std::move(body)] {
      body();
      platform::com::module_locks().fetch_sub(1);
    });
    return true;
  } catch (const std::system_error& e) {
    // The body will not run, so its own decrement never comes; without this one the count would
    // stay one too high after each failed start.
    platform::com::module_locks().fetch_sub(1);
    LogPrint(tag, 4, 0, "cannot start %s: %s", what, e.what());
  }
  return false;
}

// The raw pointer carries no ownership. It is valid only while the table, or some copy of it,
// still holds the monitor, and it is null when the bound table has none.
CSelfLearnningMonitor* CSelfLearnningMonitor::GetInstance() {
  std::lock_guard<std::mutex> lock(services_lock());
  return services().selfLearningMonitor.get();
}

}  // namespace micfx
