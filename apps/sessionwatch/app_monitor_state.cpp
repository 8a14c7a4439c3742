/*
 * Keeps records of render and capture sessions per app, and turns each state change into JSON
 * reports in shared memory and requests to the service. Two pairs of lists serve different ends:
 * renders_ and captures_ decide whether an app plays and records at once, while render_reports_
 * and capture_reports_ hold what the reports show. The public methods take lock_, and the update
 * methods read the configuration on first use; the private helpers expect the lock to be held. The
 * functions of the Environment run under that lock too, so they must not call back into the same
 * object.
 */
#include "app_monitor_state.h"

#include <algorithm>
#include <chrono>

#include "platform/ipc.h"
#include "user_session.h"

using nlohmann::json;

namespace sessionwatch {

namespace {

constexpr const char* kMeetingRegistryKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\QorvakStatus\\SelfLernning";

// Expects the lower-case form that AppName makes.
bool IsTeams(const std::string& app) {
  return app == "ms-teams.exe" || app == "msteams.exe" || app == "teams.exe";
}

// The larger value comes first because the type is unsigned: 5 and 8 give 3, where 5 - 8 would
// wrap to a huge number.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Written compactly in name order; bytes that are not UTF-8 (a process
// name keeps only the low byte of each unit) become U+FFFD rather than
// failing the whole report.
std::u16string DocumentUnits(const json& doc) {
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  std::u16string units;
  units.reserve(text.size());
  // Each UTF-8 byte becomes one unit of its own, with its sign extended: 0x41 stays 0x0041, but
  // 0xC3 becomes 0xFFC3. The low byte of each unit gives the UTF-8 text back.
  for (char c : text) units.push_back(char16_t(int16_t(int8_t(c))));
  return units;
}

std::string ReportText(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An "app_monitor" value: an array of objects with the three members of
// their types, else nothing (the list in use stays).
std::optional<std::vector<AppEntry>> ParseApps(const json& value) {
  // One bad entry rejects the whole list. An empty array is valid, however, and replaces the
  // defaults, after which no render session matches.
  if (!value.is_array()) return std::nullopt;
  std::vector<AppEntry> out;
  for (const json& e : value) {
    if (!e.is_object()) return std::nullopt;
    auto name = e.find("app_name");
    auto type = e.find("type");
    auto ring = e.find("has_ring");
    if (name == e.end() || !name->is_string() || type == e.end() || !type->is_string() ||
        ring == e.end() || !ring->is_boolean())
      return std::nullopt;
    out.push_back({name->get<std::string>(), type->get<std::string>(), ring->get<bool>()});
  }
  return out;
}

}  // namespace

// Names must be in lower case, here and in a configured list, because they are compared exactly
// with the result of AppName. The last member decides whether a new render session may be reported
// as ringing.
std::vector<AppEntry> DefaultApps() {
  std::vector<AppEntry> out;
  for (const char* name :
       {"feishu.exe", "ms-teams.exe", "teams.exe", "msteams.exe", "qq.exe", "wechat.exe",
        "weixin.exe", "skype.exe", "skypehost.exe", "lync.exe", "viber.exe", "skype4life.exe",
        "skypeapp.exe", "bluejeans.exe", "lwaplugin.exe", "dingtalk.exe", "tblive.exe"})
    out.push_back({name, "voice", true});
  for (const char* name : {"zoom.exe", "wemeetapp.exe", "yy.exe"}) out.push_back({name, "voice", false});
  for (const char* name : {"mcmeet.exe", "welink.exe"}) out.push_back({name, "voice", true});
  return out;
}

Environment SystemEnvironment() {
  Environment env;
  env.call = [](const json& request, json* envelope) { return helper::rpc::Call(request, envelope); };
  env.read_config = [] { return helper::ReadDefaultConfig(); };
  env.now_seconds = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  // A steady clock, unlike the wall clock above, so that setting the system time neither stretches
  // nor shortens the interval between registry requests.
  env.tick_ms = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  };
  return env;
}

// Keeps the low byte of each unit and lowers only A to Z. U+0141 therefore becomes 0x41 and then
// "a", while bytes from 0x80 up stay as they are.
std::string AppName(const std::u16string& process_name) {
  std::string out;
  out.reserve(process_name.size());
  for (char16_t u : process_name) {
    const auto b = uint8_t(u);
    out.push_back(char(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
  }
  return out;
}

AppMonitorState::AppMonitorState(Environment env) : env_(std::move(env)), apps_(DefaultApps()) {}

// Only the pointers are kept, so the events must live as long as reports may be written or until
// they are replaced here. A null event is skipped.
void AppMonitorState::SetSessionEvents(platform::ipc::Event* started, platform::ipc::Event* ended) {
  std::lock_guard<std::mutex> g(lock_);
  started_ = started;
  ended_ = ended;
}

void AppMonitorState::LoadConfig() {
  if (config_read_) return;
  // Set before the read, so a missing or malformed document is not tried again and the defaults
  // stay for the life of the object. The two settings are judged apart: a bad list does not stop
  // ui_version from being taken.
  config_read_ = true;
  const std::optional<json> doc = env_.read_config ? env_.read_config() : std::nullopt;
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("app_monitor"); it != doc->end()) {
    if (auto list = ParseApps(*it))
      apps_ = std::move(*list);
    else
      HELPER_LOG("app_monitor has a bad format, default kept");
  }
  if (auto it = doc->find("ui_version"); it != doc->end()) {
    if (it->is_string())
      ui_version_ = it->get<std::string>();
    else
      HELPER_LOG("ui_version has a bad format, default kept");
  }
}

// The first entry with the name decides has_ring, even if a later one differs.
bool AppMonitorState::Listed(const std::string& app, bool* has_ring) const {
  for (const AppEntry& e : apps_)
    if (e.app_name == app) {
      if (has_ring) *has_ring = e.has_ring;
      return true;
    }
  return false;
}

// Only listed apps change the records, but the render report is written in every case. State 1
// starts a session; 0 and 2 also drop its report entry, and other values only mark the app's
// records inactive.
void AppMonitorState::UpdateDownlinkNSState(const std::string& instance,
                                            const std::u16string& process_name, int /*link*/,
                                            int state, uint64_t time) {
  std::lock_guard<std::mutex> g(lock_);
  LoadConfig();
  const std::string app = AppName(process_name);
  bool matched = false;
  // Each matching list entry counts (a list may name an app twice).
  const std::vector<AppEntry> apps = apps_;
  for (const AppEntry& e : apps) {
    if (e.app_name != app) continue;
    matched = true;
    if (state == 1) {
      UpdateRingingSessions(true, instance, app, time);
      renders_.push_back({instance, app, time, 1, 0, false});
    } else {
      if (state == 0 || state == 2) UpdateRingingSessions(false, instance, app, time);
      // Records are marked, not erased, because AnyAppWithBothRenderAndCapture still uses the time
      // of an inactive one. PruneOldSessions removes them later.
      for (SessionRecord& r : renders_)
        if (r.app_name == app) r.active = 0;
    }
  }
  // Stands outside the loop, so an app listed twice still causes one notification.
  if (matched) NotifyHasAppWithBothRenderAndCapture({instance, app, time, state == 1 ? 1 : 0, 0, false});
  WriteRenderReport();
}

// Keeps render_reports_ in step with the sessions. An app with a ring gets an entry per instance,
// and a repeated start leaves the entry's time and ringing flag alone. For an app without one, a
// further session only moves the time of the entry it has.
void AppMonitorState::UpdateRingingSessions(bool active, const std::string& instance,
                                            const std::string& app, uint64_t time) {
  if (!active) {
    std::erase_if(render_reports_, [&](const SessionRecord& r) { return r.instance == instance; });
    return;
  }
  bool has_ring = false;
  if (Listed(app, &has_ring) && has_ring) {
    HELPER_LOG("is_app_has_ring = %d", 1);
    // Ended captures are erased at the end of UpdateUplinkSessionState, so finding an entry means
    // the app is recording now. Its new render session is then part of a running call and does not
    // ring.
    const bool capturing = std::any_of(capture_reports_.begin(), capture_reports_.end(),
                                       [&](const SessionRecord& r) { return r.app_name == app; });
    HELPER_LOG("has_capture_session = %d", capturing ? 1 : 0);
    for (const SessionRecord& r : render_reports_)
      if (r.instance == instance && r.app_name == app) return;
    render_reports_.push_back({instance, app, time, 1, 0, !capturing});
    return;
  }
  HELPER_LOG("is_app_has_ring = %d", 0);
  for (SessionRecord& r : render_reports_)
    if (r.instance == instance || r.app_name == app) {
      r.time = time;
      return;
    }
  render_reports_.push_back({instance, app, time, 1, 0, false});
}

// Unlike the render side, this does not ask whether the app is listed. The filter holds back only
// the capture report and its event; the records, the meeting notification and the render report
// are handled all the same.
void AppMonitorState::UpdateUplinkSessionState(const std::string& instance,
                                               const std::u16string& process_name, int /*link*/,
                                               int state, uint64_t time,
                                               const std::string& endpoint, bool filter) {
  std::lock_guard<std::mutex> g(lock_);
  LoadConfig();
  const std::string app = AppName(process_name);
  if (state == 1) {
    captures_.push_back({instance, app, time, 1, 1, false});
    capture_reports_.push_back({instance, app, time, 1, 1, false});
  } else {
    for (SessionRecord& r : captures_)
      if (r.app_name == app) r.active = 0;
    // Only marked at this point: the entry has to be in the list, with state 0, when
    // WriteCaptureReport runs, and is erased after it.
    if (state == 0 || state == 2)
      for (SessionRecord& r : capture_reports_)
        if (r.instance == instance) r.active = 0;
  }
  NotifyHasAppWithBothRenderAndCapture({instance, app, time, state == 1 ? 1 : 0, 1, false});

  bool report = true;
  if (filter) {
    const AlgParams p = GetAlgParams(endpoint);
    // Process mode 1 is held back only while raw_enable is off; with raw_enable on, the report
    // goes out unless the mode is "environmental".
    if (p.mode == "environmental" || (p.process_mode == 1 && !p.raw_enable)) report = false;
  }
  if (report) WriteCaptureReport(state);

  if (state == 1) {
    // Starting to record ends the ringing of all the app's render entries. They also take the
    // capture's time, except when ui_version is "AIO", where they keep their own.
    for (SessionRecord& r : render_reports_)
      if (r.app_name == app) {
        r.ringing = false;
        if (ui_version_ != "AIO") r.time = time;
      }
    WriteRenderReport();
  } else {
    // An ended session is reported exactly once with state 0.
    std::erase_if(capture_reports_, [&](const SessionRecord& r) { return r.instance == instance; });
  }
}

// Writes the whole list, not just the change, so an empty list is reported as an empty array. The
// member "apo_handle" carries the session's time.
void AppMonitorState::WriteRenderReport() {
  json list = json::array();
  for (const SessionRecord& r : render_reports_)
    list.push_back({{"apo_handle", r.time},
                    {"app_is_ringing", r.ringing},
                    {"app_name", r.app_name},
                    {"session_state", r.active}});
  const json doc = {{"render_sessions", std::move(list)}};
  HELPER_LOG("UpdateDownlinkNSState ret %s", ReportText(doc).c_str());
  WriteToSharedMemory(DocumentUnits(doc).c_str());
}

void AppMonitorState::WriteCaptureReport(int state) {
  json list = json::array();
  for (const SessionRecord& r : capture_reports_)
    list.push_back({{"apo_handle", r.time}, {"app_name", r.app_name}, {"session_state", r.active}});
  const json doc = {{"audio_sessions", std::move(list)}};
  HELPER_LOG("uplink session state %s", ReportText(doc).c_str());
  WriteToSharedMemory(DocumentUnits(doc).c_str());
  // Set after the memory is written, so that a thread woken by the event finds this report there.
  // Every state but 1 signals the end event.
  if (platform::ipc::Event* e = state == 1 ? started_ : ended_) e->set();
}

// Sends the meeting state on each call, changed or not. The callers must have updated renders_ or
// captures_ first, because the answer comes from those lists and not from the record passed in. A
// started session with a counterpart in the other list also leads to the registry request, at most
// once per interval.
void AppMonitorState::NotifyHasAppWithBothRenderAndCapture(const SessionRecord& record) {
  if (!record.active) PruneOldSessions(record);
  const bool meeting = AnyAppWithBothRenderAndCapture();
  if (env_.call)
    env_.call({{"request", "GeneralSet"},
               {"name", "uplink__meeting_mode"},
               {"type", "int"},
               {"value", meeting},
               {"persisted", false}},
              nullptr);
  if (record.active && HasPeerSession(record)) {
    const uint64_t now = env_.tick_ms ? env_.tick_ms() : 0;
    // The flag lets the first request through whatever the tick count is; a last tick of 0 could
    // not tell "never sent" from "sent at 0".
    if (!registry_called_ || now - last_registry_tick_ >= kRegistryIntervalMs) {
      // The value sent is the newest capture time of this app, as text: captures at 100 and 160
      // give "160". With 0 nothing is sent, yet the interval starts.
      uint64_t latest = 0;
      for (const SessionRecord& c : captures_)
        if (c.app_name == record.app_name) latest = std::max(latest, c.time);
      if (latest != 0 && env_.call)
        env_.call({{"request", "SetRegInfo"},
                   {"full_path", kMeetingRegistryKey},
                   {"key", "IsMeeting"},
                   {"type", "string"},
                   {"value", std::to_string(latest)}},
                  nullptr);
      registry_called_ = true;
      last_registry_tick_ = now;
      HELPER_LOG("NotifyHasAppWithBothRenderAndCapture: %d, RpcSetReg called", meeting ? 1 : 0);
    } else {
      HELPER_LOG("NotifyHasAppWithBothRenderAndCapture: %d, RpcSetReg skipped (interval < 10s)",
                 meeting ? 1 : 0);
    }
    return;
  }
  HELPER_LOG("NotifyHasAppWithBothRenderAndCapture: %d", meeting ? 1 : 0);
}

bool AppMonitorState::AnyAppWithBothRenderAndCapture() {
  for (const SessionRecord& r : renders_)
    for (const SessionRecord& c : captures_) {
      // Both names are lower-cased already.
      if (r.app_name != c.app_name) continue;
      if (r.active && c.active) {
        HELPER_LOG("Found app with both render and capture active");
        return true;
      }
      // A call app may drop one stream for a moment mid-call.
      const uint64_t diff = Distance(r.time, c.time);
      // One live side is enough for Teams when the two times are close, but two inactive records
      // never count. Other apps need both sides active at once.
      if (IsTeams(r.app_name) && diff <= kPeerWindowSeconds && (r.active || c.active)) {
        HELPER_LOG("Found app with both render and capture (within 10s window): %s, time_diff=%llu ms",
                   r.app_name.c_str(), static_cast<unsigned long long>(diff));
        return true;
      }
    }
  return false;
}

// Searches the list of the opposite kind, where kind 1 is a capture. The first pass wants an
// active peer close in time, the second any active peer if the record is active too. The caller
// passes active records only, so for it the passes differ just in the line logged.
bool AppMonitorState::HasPeerSession(const SessionRecord& record) {
  const std::vector<SessionRecord>& other = record.kind == 1 ? renders_ : captures_;
  for (const SessionRecord& e : other) {
    if (e.app_name != record.app_name) continue;
    const uint64_t diff = Distance(e.time, record.time);
    if (diff <= kPeerWindowSeconds && e.active) {
      HELPER_LOG("Found app with both render and capture (within 10s window): %s, time_diff=%llu ms",
                 e.app_name.c_str(), static_cast<unsigned long long>(diff));
      return true;
    }
  }
  for (const SessionRecord& e : other)
    if (e.app_name == record.app_name && record.active && e.active) {
      HELPER_LOG("Found app with both render and capture active");
      return true;
    }
  return false;
}

// Drops old records of the ended session's app and kind; other apps keep theirs. The caller has
// already set all of these inactive, so no running session is lost.
void AppMonitorState::PruneOldSessions(const SessionRecord& record) {
  std::vector<SessionRecord>& own = record.kind == 1 ? captures_ : renders_;
  const uint64_t now = env_.now_seconds ? env_.now_seconds() : 0;
  std::erase_if(own, [&](const SessionRecord& r) {
    // Written as a sum because now - r.time would wrap for a record whose time lies ahead of the
    // clock, and would make it look very old.
    return r.app_name == record.app_name && r.time + kPruneSeconds <= now;
  });
}

// Returns the defaults of AlgParams when the request fails or the answer does not have the
// expected shape. The fields are filled only after the last check, so a caller never sees a partly
// read answer.
AlgParams AppMonitorState::GetAlgParams(const std::string& endpoint) {
  json request = {{"request", "GetAlgParams"}, {"link", "apo_uplink"}};
  if (!endpoint.empty()) request["endpoint"] = endpoint;
  json envelope;
  AlgParams out;
  if (!env_.call || env_.call(request, &envelope) != 0) return out;
  // Any member missing or of another type: no usable answer.
  if (!envelope.is_object()) return out;
  const auto content = envelope.find("Content");
  if (content == envelope.end() || !content->is_object()) return out;
  const auto mode = content->find("mode");
  const auto process_mode = content->find("process_mode");
  if (mode == content->end() || !mode->is_object() || process_mode == content->end() ||
      !process_mode->is_number_integer())
    return out;
  // Takes the type test as a pointer to member, so that one helper covers text and booleans.
  // Members that are not copied out are tested as well, as part of the shape.
  auto member = [&](const char* name, bool (json::*is)() const noexcept) {
    auto it = mode->find(name);
    return it != mode->end() && ((*it).*is)();
  };
  if (!member("mode", &json::is_string) || !member("aec_status", &json::is_boolean) ||
      !member("raw_enable", &json::is_boolean) || !member("alg_type", &json::is_string) ||
      !member("debug", &json::is_boolean))
    return out;
  const int64_t pm = process_mode->get<int64_t>();
  // Checked before narrowing: 4294967297 would typically become 1 as an int, which is the very
  // mode the capture filter looks for.
  if (pm < INT32_MIN || pm > INT32_MAX) return out;
  out.mode = mode->at("mode").get<std::string>();
  out.raw_enable = mode->at("raw_enable").get<bool>();
  out.process_mode = int(pm);
  return out;
}

// This and the next three return copies made under the lock, so the caller can walk them while
// sessions change.
std::vector<SessionRecord> AppMonitorState::render_reports() {
  std::lock_guard<std::mutex> g(lock_);
  return render_reports_;
}
std::vector<SessionRecord> AppMonitorState::renders() {
  std::lock_guard<std::mutex> g(lock_);
  return renders_;
}
std::vector<SessionRecord> AppMonitorState::capture_reports() {
  std::lock_guard<std::mutex> g(lock_);
  return capture_reports_;
}
std::vector<SessionRecord> AppMonitorState::captures() {
  std::lock_guard<std::mutex> g(lock_);
  return captures_;
}
// Reads the configuration first, so the answer is right even before any session has been seen.
std::vector<AppEntry> AppMonitorState::apps() {
  std::lock_guard<std::mutex> g(lock_);
  LoadConfig();
  return apps_;
}
std::string AppMonitorState::ui_version() {
  std::lock_guard<std::mutex> g(lock_);
  LoadConfig();
  return ui_version_;
}

// Never destroyed: a notification may still arrive while the process ends.
AppMonitorState& State() {
  // C++ runs this initialiser once, even when several threads make the first call together.
  static auto* state = new AppMonitorState;
  return *state;
}

}  // namespace sessionwatch
