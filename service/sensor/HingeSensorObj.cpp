#include "HingeSensorObj.h"

#include <algorithm>
#include <chrono>

#include "logging/logging.h"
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
  thread_ = std::thread(&CHingeSensorObj::StartSensorThread, this);
}

CHingeSensorObj::~CHingeSensorObj() {
  static constexpr const char* kTag = "CHingeSensorObj::~CHingeSensorObj";
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj begin...");
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj delete m_spSensor...");
  sensor_.clear();
  if (com_result_ >= 0) platform::machine::co_uninitialize();
  SVC_LOGA(LS_INFO, kTag, "~CHingeSensorObj end...");
}

bool CHingeSensorObj::GetHingeState(uint32_t& angle, uint32_t& accuracy) {
  std::unique_lock lk(mu_);
  if (!initialized_.load(std::memory_order_acquire)) {
    // The thread searches again (up to its limit); this query does not wait.
    search_asked_ = true;
    work_cv_.notify_one();
    return false;
  }
  Query q;
  queries_.push_back(&q);
  work_cv_.notify_one();
  const bool answered =
      answer_cv_.wait_for(lk, std::chrono::milliseconds(query_wait_ms_.load()), [&q] { return q.done; });
  if (!answered) Withdraw(&q);
  lk.unlock();
  if (answered && q.read) {
    angle = q.angle;
    accuracy = q.accuracy;
    return true;
  }
  // No reading of its own (too late, or the sensor did not answer): the
  // values of the last reading that was stored.
  angle = angle_.load();
  accuracy = accuracy_.load();
  return false;
}

// A query that stops waiting leaves the queue, or the thread's hands when
// its reading is under way (the reading is then only stored).
void CHingeSensorObj::Withdraw(Query* q) {
  if (reading_for_ == q) {
    reading_for_ = nullptr;
    return;
  }
  queries_.erase(std::remove(queries_.begin(), queries_.end(), q), queries_.end());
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

bool CHingeSensorObj::ReadSensor(uint32_t* angle, uint32_t* accuracy) {
  if (!initialized_.load(std::memory_order_acquire)) return false;
  const std::optional<platform::machine::SensorReading> report =
      platform::machine::read_sensor(sensor_);
  if (!report || !report->angle) return false;
  *angle = uint32_t(*report->angle);
  if (kind_ == 1)
    *accuracy = report->accuracy ? uint32_t(*report->accuracy) : kUnknownAccuracy;
  else
    *accuracy = kSecondKindAccuracy;
  angle_.exchange(*angle);
  accuracy_.exchange(*accuracy);
  return true;
}

void CHingeSensorObj::StartSensorThread(CHingeSensorObj* self) {
  static constexpr const char* kTag = "CHingeSensorObj::StartSensorThread";
  SVC_LOGA(LS_INFO, kTag, "StartSensorThread begin...");
  std::unique_lock lk(self->mu_);
  for (;;) {
    // The stop comes first so that a destruction ends the thread at once
    // even while requests are pending.
    self->work_cv_.wait(lk, [self] {
      return self->stopping_ || self->search_asked_ || !self->queries_.empty();
    });
    if (self->stopping_) break;
    // One reading per query, in the order they came.
    Query* q = nullptr;
    if (!self->queries_.empty()) {
      q = self->queries_.front();
      self->queries_.pop_front();
    }
    self->reading_for_ = q;
    self->search_asked_ = false;
    lk.unlock();
    if (!self->initialized_.load(std::memory_order_acquire) && self->attempts_ < kMaxSearches) {
      self->InitSensor();
      ++self->attempts_;
    }
    uint32_t angle = 0, accuracy = 0;
    const bool read = self->ReadSensor(&angle, &accuracy);
    lk.lock();
    if (q && self->reading_for_ == q) {
      q->done = true;
      q->read = read;
      q->angle = angle;
      q->accuracy = accuracy;
      self->answer_cv_.notify_all();
    }
    self->reading_for_ = nullptr;
  }
  lk.unlock();
  SVC_LOGA(LS_INFO, kTag, "StartSensorThread exit...");
}
