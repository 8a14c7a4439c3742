// The session watcher's decision layer: every audio session that starts,
// changes state or disconnects comes here (render sessions through
// UpdateDownlinkNSState, capture sessions through UpdateUplinkSessionState)
// and becomes
//   - a meeting flag (some listed app both plays and records) sent to the
//     service as the general value "uplink__meeting_mode", with the app's
//     recording time written to the status registry at most every 10 s;
//   - a ringing flag per listed app that can ring (it plays, records nothing);
//   - the reports "render_sessions" and "audio_sessions" merged into the
//     shared state document, followed by the session events.
//
// One state lock serialises every update, its service calls and its
// shared-memory writes: it is taken before the document's mutex
// (Global\QorvakWriteSem), never while that mutex is held.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc.h"

namespace platform::ipc {
class Event;
}

namespace sessionwatch {

// A call application the watcher knows.
struct AppEntry {
  std::string app_name;  // executable file name, lower case
  std::string type;      // carried, not used
  bool has_ring = false;
  bool operator==(const AppEntry&) const = default;
};

// The built-in list, which a configuration's "app_monitor" replaces whole.
std::vector<AppEntry> DefaultApps();

// One session event as a list keeps it.
struct SessionRecord {
  std::string instance;  // the session instance identifier (UTF-8)
  std::string app_name;  // low byte of each unit of the process name, lower-cased
  uint64_t time = 0;     // event time, seconds since 1970
  int active = 0;        // 1 while active
  int kind = 0;          // 0 render, 1 capture
  bool ringing = false;  // render report list only
  bool operator==(const SessionRecord&) const = default;
};

// What the capture report's filter asks of the service.
struct AlgParams {
  std::string mode;  // empty: no usable answer
  bool raw_enable = false;
  int process_mode = 0;
};

// What the state uses outside itself; tests replace any of them.
struct Environment {
  // Sends one request to the service; 0 when it answered (envelope filled).
  std::function<platform::rpc::Status(const nlohmann::json& request, nlohmann::json* envelope)>
      call;
  // The installed configuration document, when one reads.
  std::function<std::optional<nlohmann::json>()> read_config;
  // Seconds since 1970 (pruning) and milliseconds since system start (the
  // registry notice's interval).
  std::function<uint64_t()> now_seconds;
  std::function<uint64_t()> tick_ms;
};
// The service, the installed configuration and the system clocks.
Environment SystemEnvironment();

// The app name of a process name: the low byte of each unit, lower-cased.
std::string AppName(const std::u16string& process_name);

class AppMonitorState {
 public:
  explicit AppMonitorState(Environment env = SystemEnvironment());

  // The events set after a capture report (null: none set). Before they are
  // given, reports set nothing.
  void SetSessionEvents(platform::ipc::Event* started, platform::ipc::Event* ended);

  // Render update: link 0 sessions. state 0 inactive, 1 active, 2 expired.
  void UpdateDownlinkNSState(const std::string& instance, const std::u16string& process_name,
                             int link, int state, uint64_t time);
  // Capture update: every other link.
  void UpdateUplinkSessionState(const std::string& instance, const std::u16string& process_name,
                                int link, int state, uint64_t time, const std::string& endpoint,
                                bool filter);

  // The service's view of the capture path (no usable answer: defaults).
  AlgParams GetAlgParams(const std::string& endpoint);

  // What the lists and settings hold now (copies, taken under the lock).
  std::vector<SessionRecord> render_reports();
  std::vector<SessionRecord> renders();
  std::vector<SessionRecord> capture_reports();
  std::vector<SessionRecord> captures();
  std::vector<AppEntry> apps();
  std::string ui_version();

  static constexpr uint64_t kPeerWindowSeconds = 10;
  static constexpr uint64_t kPruneSeconds = 60;
  static constexpr uint64_t kRegistryIntervalMs = 10000;

 private:
  // All below run under lock_.
  void LoadConfig();
  void UpdateRingingSessions(bool active, const std::string& instance, const std::string& app,
                             uint64_t time);
  void NotifyHasAppWithBothRenderAndCapture(const SessionRecord& record);
  bool AnyAppWithBothRenderAndCapture();
  bool HasPeerSession(const SessionRecord& record);
  void PruneOldSessions(const SessionRecord& record);
  void WriteRenderReport();
  void WriteCaptureReport(int state);
  bool Listed(const std::string& app, bool* has_ring = nullptr) const;

  Environment env_;
  std::mutex lock_;
  bool config_read_ = false;
  std::vector<AppEntry> apps_;
  std::string ui_version_ = "dravon";
  std::vector<SessionRecord> render_reports_;
  std::vector<SessionRecord> renders_;
  std::vector<SessionRecord> capture_reports_;
  std::vector<SessionRecord> captures_;
  bool registry_called_ = false;
  uint64_t last_registry_tick_ = 0;
  platform::ipc::Event* started_ = nullptr;
  platform::ipc::Event* ended_ = nullptr;
};

// The process's one state.
AppMonitorState& State();

}  // namespace sessionwatch
