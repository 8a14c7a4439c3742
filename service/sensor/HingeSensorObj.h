// The hinge-angle sensor: found through the sensor manager, read on a thread
// of its own on request, and served to queries with a short wait.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace platform::ipc {
class Event;
}

class CHingeSensorObj {
 public:
  // Sensor types searched, in this order (kind 1, then kind 2).
  static constexpr const char* kHingeTypeFirst = "{0000020B-766D-4333-8262-27E82DD158B1}";
  static constexpr const char* kHingeTypeSecond = "{78EBBF02-9B2D-49E6-92E6-09B6B9454E4F}";
  // How long a query waits for a fresh reading.
  static constexpr int kQueryWaitMs = 50;
  // Searches the thread makes for a sensor not found at construction.
  static constexpr uint32_t kMaxSearches = 3;

  CHingeSensorObj();
  ~CHingeSensorObj();
  CHingeSensorObj(const CHingeSensorObj&) = delete;
  CHingeSensorObj& operator=(const CHingeSensorObj&) = delete;

  // True when a fresh reading came within 50 ms. Once a sensor is found the
  // outputs get the last stored angle and accuracy (after a time-out, those
  // of an earlier reading); without a sensor they are not touched.
  bool GetHingeState(uint32_t& angle, uint32_t& accuracy);
  bool InitSensor();
  static void StartSensorThread(CHingeSensorObj* self);

 private:
  bool ReadSensor();

  // Written once by the search (constructor or sensor thread) before
  // initialized_ is published.
  std::string sensor_;
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> kind_{3};
  std::atomic<uint32_t> angle_{0};
  std::atomic<uint32_t> accuracy_{4};
  std::unique_ptr<platform::ipc::Event> stop_event_;
  std::unique_ptr<platform::ipc::Event> ready_event_;
  std::unique_ptr<platform::ipc::Event> request_event_;
  long com_result_ = -1;
  uint32_t attempts_ = 0;  // sensor thread only
  std::thread thread_;
};
