// The hinge-angle sensor: found through the sensor manager, read on a thread
// of its own on request, and served to queries with a short wait.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

  // True when a reading made for this query came within 50 ms: each query
  // is served by a sensor reading of its own, never by one another query
  // asked for. Once a sensor is found the outputs get that reading or,
  // when none came in time, the last stored angle and accuracy (those of an
  // earlier reading); without a sensor they are not touched.
  bool GetHingeState(uint32_t& angle, uint32_t& accuracy);
  // The query wait; the service keeps kQueryWaitMs. Tests lengthen it so a
  // loaded machine's slow thread does not read as a silent sensor.
  void set_query_wait_ms(int ms) { query_wait_ms_ = ms; }
  bool InitSensor();
  static void StartSensorThread(CHingeSensorObj* self);

 private:
  // A query waiting for its reading; it lives on the querying thread's stack
  // and leaves the queue (or the thread's hands) before it returns.
  struct Query {
    bool done = false;
    bool read = false;
    uint32_t angle = 0;
    uint32_t accuracy = 0;
  };

  bool ReadSensor(uint32_t* angle, uint32_t* accuracy);
  void Withdraw(Query* q);

  // Written once by the search (constructor or sensor thread) before
  // initialized_ is published.
  std::string sensor_;
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> kind_{3};
  std::atomic<uint32_t> angle_{0};
  std::atomic<uint32_t> accuracy_{4};
  std::atomic<int> query_wait_ms_{kQueryWaitMs};
  // Queries in order of arrival and the one being read, the search asked
  // for by a query while no sensor is found, and the stop; under mu_.
  std::mutex mu_;
  std::condition_variable work_cv_;   // the sensor thread waits here
  std::condition_variable answer_cv_;  // queries wait here
  std::deque<Query*> queries_;
  Query* reading_for_ = nullptr;
  bool search_asked_ = false;
  bool stopping_ = false;
  long com_result_ = -1;
  uint32_t attempts_ = 0;  // sensor thread only
  std::thread thread_;
};
