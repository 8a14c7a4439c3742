#include "HingeSensorObj.h"

#include "logging/logging.h"
#include "platform/ipc.h"
#include "platform/machine.h"

namespace {
// Accuracy reported when a first-type sensor's accuracy field cannot be read
// (the stored value before any reading, too); a second-type sensor has no
// accuracy field and always reports 1.
constexpr uint32_t kUnknownAccuracy = 4;
constexpr uint32_t kSecondKindAccuracy = 1;
}  // namespace

CHingeSensorObj::CHingeSensorObj() {
  com_result_ = platform::machine::co_initialize();
  InitSensor();
  stop_event_ = platform::ipc::Event::create(false, false);
  ready_event_ = platform::ipc::Event::create(false, false);
  request_event_ = platform::ipc::Event::create(false, false);
  thread_ = std::thread(&CHingeSensorObj::StartSensorThread, this);
}

CHingeSensorObj::~CHingeSensorObj() {
  static constexpr const char* kTag = "CHingeSensorObj::~CHingeSensorObj";
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj begin...");
  stop_event_->set();
  if (thread_.joinable()) thread_.join();
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj delete m_spSensor...");
  sensor_.clear();
  if (com_result_ >= 0) platform::machine::co_uninitialize();
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj end...");
}

bool CHingeSensorObj::GetHingeState(uint32_t& angle, uint32_t& accuracy) {
  ready_event_->reset();
  request_event_->set();
  if (!initialized_.load(std::memory_order_acquire)) return false;
  const bool fresh = ready_event_->wait(kQueryWaitMs) == platform::ipc::kWaitObject0;
  angle = angle_.load();
  accuracy = accuracy_.load();
  return fresh;
}

bool CHingeSensorObj::InitSensor() {
  static constexpr const char* kTag = "CHingeSensorObj::InitSensor";
  if (initialized_.load(std::memory_order_acquire)) return true;
  SVC_LOGA(LS_INFO, kTag, "InitSensor...");
  // Creating the sensor manager always succeeds here.
  long hr = 0;
  SVC_LOGA(LS_INFO, kTag, "[1] InitSensor hr = [%ud]...", unsigned(hr));
  uint32_t kind = 1;
  std::vector<std::string> sensors = platform::machine::sensors_by_type(kHingeTypeFirst);
  if (sensors.empty()) {
    kind = 2;
    sensors = platform::machine::sensors_by_type(kHingeTypeSecond);
  }
  if (sensors.empty()) {
    SVC_LOGA(LS_ERROR, kTag, "GetSensorsByType failed");
    return false;
  }
  kind_ = kind;
  SVC_LOGA(LS_INFO, kTag, "[2] InitSensor hr = [%ud]...", unsigned(hr));
  // The last sensor of the collection.
  sensor_ = sensors.back();
  initialized_.store(true, std::memory_order_release);
  SVC_LOGA(LS_INFO, kTag, "Init sensor succ...");
  return true;
}

bool CHingeSensorObj::ReadSensor() {
  if (!initialized_.load(std::memory_order_acquire)) return false;
  const std::optional<platform::machine::SensorReading> report =
      platform::machine::read_sensor(sensor_);
  if (!report || !report->angle) return false;
  angle_.exchange(uint32_t(*report->angle));
  if (kind_ == 1)
    accuracy_.exchange(report->accuracy ? uint32_t(*report->accuracy) : kUnknownAccuracy);
  else
    accuracy_.exchange(kSecondKindAccuracy);
  return true;
}

void CHingeSensorObj::StartSensorThread(CHingeSensorObj* self) {
  static constexpr const char* kTag = "CHingeSensorObj::StartSensorThread";
  SVC_LOGA(LS_INFO, kTag, "StartSensorThread begin...");
  // The stop event comes first so that a destruction ends the thread at
  // once even while requests are pending.
  platform::ipc::Event* events[] = {self->stop_event_.get(), self->request_event_.get()};
  for (;;) {
    const uint32_t which = platform::ipc::wait_any(events, 2, platform::ipc::kInfinite);
    if (which != platform::ipc::kWaitObject0 + 1) break;
    if (!self->initialized_.load(std::memory_order_acquire) && self->attempts_ < kMaxSearches) {
      self->InitSensor();
      ++self->attempts_;
    }
    if (self->ReadSensor()) self->ready_event_->set();
  }
  SVC_LOGA(LS_INFO, kTag, "StartSensorThread exit...");
}
