// The "apo_downlink" continuation of GetMode: which application's audio a
// downlink APO's stream carries, and whether processing stays on for it.
#include "downlink_gating.h"

#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "ServiceContext.h"
#include "shared_state.h"
#include "rpc_log.h"

using nlohmann::json;

namespace {

constexpr const char* kRawMode = "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}";
constexpr const char* kDefaultMode = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";

// The handles compared as unsigned 32-bit numbers, the table's keys as
// signed ones.
int32_t as_key(uint32_t handle) { return int32_t(handle); }

using SessionTable = std::map<int32_t, RenderSession>;

// The sessions of the shared state document, read and parsed without any
// lock of the context (the document's own mutex guards the copy).
SessionTable read_sessions() {
  static constexpr const char* kFn = "GetSessionName";
  SessionTable table;
  const std::string text = ReadSharedDocument();
  MODE_LOG(LS_VERBOSE, kFn, "GetSessionInfo %s", text.c_str());
  if (text.empty()) {
    MODE_LOG(LS_INFO, kFn, "ReadFromSharedMemory empty");
    return table;
  }
  const json doc = json::parse(text);
  if (!doc.is_object()) return table;
  auto sessions = doc.find("render_sessions");
  if (sessions == doc.end()) return table;
  for (const json& e : *sessions) {
    std::string name = e.at("app_name").get<std::string>();
    const std::optional<uint32_t> handle = SessionHandleOf(e.at("apo_handle"));
    const bool ringing = e.at("app_is_ringing").get<bool>();
    // A handle with nothing left of it in 64 bits names no stream.
    if (!handle) continue;
    MODE_LOG(LS_VERBOSE, kFn, "audiossion %s ringing %d", name.c_str(), int(ringing));
    table.emplace(as_key(*handle), RenderSession{std::move(name), ringing});
  }
  return table;
}

// The look-up on a table read before: it replaces render_sessions.
std::string session_name(ServiceContext& c, ApoSessionKey& key, SessionTable table);

}  // namespace

std::optional<uint32_t> SessionHandleOf(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  if (value.is_number_unsigned()) return uint32_t(value.get<uint64_t>());
  if (value.is_number_integer()) return uint32_t(uint64_t(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return uint32_t(uint64_t(int64_t(d)));
    if (d >= 0 && d < 18446744073709551616.0) return uint32_t(uint64_t(d));
    return std::nullopt;
  }
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                 &value);
}

std::string GetSessionName(ServiceContext& c, ApoSessionKey& key) {
  return session_name(c, key, read_sessions());
}

namespace {

std::string session_name(ServiceContext& c, ApoSessionKey& key, SessionTable table) {
  static constexpr const char* kFn = "GetSessionName";
  c.render_sessions = std::move(table);
  std::string result;
  bool ringing = false;
  bool matched = false;
  for (int64_t offset = -2; offset <= 2 && !matched; ++offset) {
    auto it = c.render_sessions.find(as_key(uint32_t(int64_t(key.handle) + offset)));
    if (it == c.render_sessions.end()) continue;
    result = it->second.app_name;
    ringing = it->second.ringing;
    matched = true;
  }
  if (result.empty()) {
    // Ascending unsigned handles: the table's non-negative keys, then the
    // negative ones.
    auto by_name = [&](auto first, auto last) {
      for (auto it = first; it != last; ++it) {
        if (it->first == 0 || it->second.app_name != key.process_name) continue;
        result = it->second.app_name;
        ringing = it->second.ringing;
      }
    };
    auto middle = c.render_sessions.lower_bound(0);
    by_name(middle, c.render_sessions.end());
    by_name(c.render_sessions.begin(), middle);
  }
  if (!result.empty() && key.process_name.empty()) {
    MODE_LOG(LS_VERBOSE, kFn, "match the name of APO %s", result.c_str());
    key.process_name = result;
  }
  if (result.empty() && c.render_sessions.size() == 1) {
    key.process_name = c.render_sessions.begin()->second.app_name;
    MODE_LOG(LS_ERROR, kFn, "there is only one app running %s", key.process_name.c_str());
  }
  if (ringing) {
    MODE_LOG(LS_INFO, kFn, "the app is ringing");
    result.clear();
  }
  MODE_LOG(LS_VERBOSE, kFn, "GetSessionName ret %s", result.empty() ? "Null" : result.c_str());
  return result;
}

}  // namespace

bool has_session_app(ServiceContext& context, ApoSessionKey& key) {
  return !GetSessionName(context, key).empty();
}

DownlinkAnswer GateDownlink(ServiceContext& c, const DownlinkRequest& request,
                            const std::string& stored_mode) {
  static constexpr const char* kFn = "GetMode";
  const int32_t id = int32_t(request.apo_id);
  std::string name = request.process_name;
  if (name.empty()) {
    std::lock_guard lk(c.sessions_lock);
    if (auto it = c.apo_processes.find(id); it != c.apo_processes.end()) name = it->second;
  }
  ApoSessionKey key{request.apo_id, request.apo_id, name};
  DownlinkAnswer answer;
  answer.mode = stored_mode.empty() || stored_mode == "disable" ? "disable" : "enable";
  if (answer.mode == "disable") {
    answer.process_name = std::move(key.process_name);
    return answer;
  }

  // Read before the sessions are locked: one group lock at a time.
  bool debug = false;
  bool monitored = false;
  {
    std::lock_guard lk(c.settings_lock);
    debug = c.debug;
    monitored = c.app_rules.count(name) > 0;
  }
  bool monitor = false;
  if (Config* config = Config::instance()) {
    auto lk = Config::lock_members();
    monitor = config->enable_downlink_monitor;
  }

  // The document is read and parsed before the lock, so that requests
  // wait for each other only for the table work.
  SessionTable read;
  if (monitor) read = read_sessions();

  // One gating at a time: each look-up empties and refills the session
  // table that the rules below read.
  std::lock_guard lk(c.sessions_lock);
  if (monitor) {
    if (!session_name(c, key, std::move(read)).empty()) {
      answer.mode = "enable";
      if (request.from_participant) c.record_apo_process(id, key.process_name);
    } else {
      answer.mode = "disable";
    }
    if (monitored || c.apo_processes.count(id)) answer.mode = "enable";
    if (c.render_sessions.empty()) answer.mode = "disable";
  }
  if (debug) answer.mode = "enable";
  if (request.has_processing_mode) {
    BoundedMap<int32_t, bool>& raw = c.mode_counters[0];
    BoundedMap<int32_t, bool>& defaults = c.mode_counters[1];
    if (request.processing_mode == kRawMode) {
      if (request.from_participant) raw.emplace(id, true);
    } else if (request.processing_mode == kDefaultMode) {
      if (request.from_participant) defaults.emplace(id, true);
      if (!raw.empty()) MODE_LOG(LS_INFO, kFn, "more than one raw mode");
      if (defaults.size() > 1) MODE_LOG(LS_INFO, kFn, "more than tow default mode");
      if (c.render_sessions.count(0)) {
        MODE_LOG(LS_INFO, kFn, "there is(are) app(s) in blacklist");
        answer.mode = "disable";
      }
    }
  }
  answer.process_name = std::move(key.process_name);
  return answer;
}
