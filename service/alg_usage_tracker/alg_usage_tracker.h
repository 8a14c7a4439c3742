// How long each processing mode ran on each audio device, learned from the
// capture APOs' parameter requests: every answered request is a heartbeat
// of "this endpoint runs this mode". Ended runs are kept as records in
// "alg_usage.json"; runs in progress are mirrored in "alg_usage_active.json"
// so that a crash loses at most the time since their last saved heartbeat.
// Both files lie in <user LocalAppData>\Qorvak\Service.
//
// One mutex serialises every operation, file access included.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct AlgUsageSegment {
  std::string mode;
  std::string hardwareid;
  std::string device_name;  // UTF-8
  int64_t last_heartbeat_ns = 0;  // steady clock
  int64_t last_save_ns = 0;       // steady clock
  int64_t segment_start = 0;      // wall clock, seconds since 1970
  int64_t last_heartbeat = 0;     // wall clock, seconds since 1970
  bool active = false;
};

struct AlgUsageRecord {
  std::string mode;
  std::string hardwareid;
  std::string device_name;
  int64_t start = 0;
  int64_t end = 0;
};

class AlgUsageTracker {
 public:
  static constexpr int64_t kHeartbeatGapNs = 4'000'000'000;
  static constexpr int64_t kActiveSaveIntervalNs = 30'000'000'000;
  static constexpr int64_t kRetentionSeconds = 604'800;
  static constexpr int64_t kSecondsPerDay = 86'400;

  // What the tracker asks of the rest of the service; tests replace them.
  struct Environment {
    std::function<int64_t()> steady_ns;      // a steady clock in nanoseconds
    std::function<int64_t()> wall_seconds;   // whole seconds since 1970 UTC
    // The device key of an endpoint (empty when it has none).
    std::function<std::string(const std::string&)> device_key;
    // The endpoint's friendly name.
    std::function<std::wstring(const std::string&)> friendly_name;
    // The user's local application-data folder (native path), empty when
    // nobody is logged on.
    std::function<std::string()> user_folder;
  };
  // The service's own clocks, device lookups and console user.
  static Environment SystemEnvironment();

  AlgUsageTracker();
  explicit AlgUsageTracker(Environment env);

  // A heartbeat of (endpoint, mode) from an answered parameter request.
  void OnAlgParamsRequest(const std::string& endpoint, const std::string& mode);
  // Seconds per mode over the last `days` days: for one endpoint's device
  // an object mode -> seconds, else an object device name -> such objects;
  // null when nothing ran.
  nlohmann::json GetUsageDuration(int32_t days, const std::string& endpoint);
  // At service stop: ends every run and removes the active-state file.
  void Shutdown();

  static bool IsTrackedMode(const std::string& mode);
  // Native paths of the two files; empty with nobody logged on. Building one
  // creates the folder.
  std::string GetRecordsPath();
  std::string GetActiveStatePath();

 private:
  void StartRun(AlgUsageSegment& entry, const std::string& mode, int64_t now_ns);
  void CloseSegment(const std::string& endpoint, AlgUsageSegment& entry, int64_t end);
  void AppendRecord(const AlgUsageRecord& record);
  std::vector<AlgUsageRecord> LoadRecords();
  void SaveRecords(const std::vector<AlgUsageRecord>& records);
  void RecoverActiveState();
  void SaveActiveState();
  void RecoverOnce();
  std::string DeviceKeyOf(const std::string& endpoint);
  std::string FolderPath();

  Environment env_;
  std::mutex mutex_;
  std::map<std::string, AlgUsageSegment> entries_;
  bool active_state_read_ = false;
};

// The process's one tracker, made on first use with the system environment.
AlgUsageTracker& GetAlgUsageTracker();
