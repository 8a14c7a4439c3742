/*
 * Measures how long audio endpoints run in tracked modes and keeps the spans as JSON records in
 * the user's folder. Each request is a heartbeat: OnAlgParamsRequest opens, extends or closes an
 * endpoint's segment, and CloseSegment turns a finished one into a record. Open segments are
 * mirrored to a second file, from which the next start recovers them. GetUsageDuration adds up
 * records and open segments within a window of days. It, OnAlgParamsRequest and Shutdown take the
 * mutex and call RecoverOnce first; the helpers rely on that lock. Monotonic time detects gaps,
 * wall-clock time dates the segments.
 */
#include "alg_usage_tracker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "RpcServer.h"
#include "ServiceContext.h"
#include "audio_device_utils.h"
#include "common/helpers.h"
#include "common/utilities.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

using nlohmann::json;

namespace {

constexpr const char* kTag = "AlgUsageTracker";

// Reads a regular file whole without following a link at its name: the
// folder belongs to the user, and the service must not be pointed at
// another file through it. Only a file that is not there at all counts as
// missing; anything else that stops the read is a failure.
bool read_file_nofollow(const std::string& path, std::string* text, bool* missing) {
  int error = 0;
  const platform::ReadResult read = platform::read_whole_file(path, true, text, &error);
  *missing = read == platform::ReadResult::kMissing && error == ENOENT;
  return read == platform::ReadResult::kOk;
}

// Removes the file at path; a link there is removed itself, never its target.
void remove_file(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// LoadRecords demands these same keys, so renaming one here makes it reject files written earlier.
json record_to_json(const AlgUsageRecord& r) {
  return json{{"device_name", r.device_name},
              {"end", r.end},
              {"hardwareid", r.hardwareid},
              {"mode", r.mode},
              {"start", r.start}};
}

}  // namespace

// Gathers the clocks and lookups the tracker depends on. The two clocks are called unchecked, so a
// custom Environment must set both; the other three functions may stay empty and then yield empty
// results.
AlgUsageTracker::Environment AlgUsageTracker::SystemEnvironment() {
  Environment env;
  env.steady_ns = [] { return platform::monotonic_ns(); };
  env.wall_seconds = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  };
  env.device_key = [](const std::string& endpoint) {
    ServiceContext& c = GetServiceContext();
    {
      // The lock covers the map search and the copy of the result, and is released before the
      // direct lookup, so other users of the map do not wait for that.
      std::lock_guard lk(c.device_keys_lock);
      auto it = c.endpoint_device_keys.find(endpoint);
      if (it != c.endpoint_device_keys.end()) return it->second;
    }
    return get_device_hwid(endpoint);
  };
  env.friendly_name = [](const std::string& endpoint) {
    return audio_device_utils::get_friendly_name_from_endpointv2(endpoint);
  };
  env.user_folder = [] { return QORVAK::GetCurrentUserAppDataPath(); };
  return env;
}

AlgUsageTracker::AlgUsageTracker() : AlgUsageTracker(SystemEnvironment()) {}

AlgUsageTracker::AlgUsageTracker(Environment env) : env_(std::move(env)) {}

// The comparison is exact and case-sensitive: a mode other than these two names or the empty
// string counts as use.
bool AlgUsageTracker::IsTrackedMode(const std::string& mode) {
  return !mode.empty() && mode != "environmental" && mode != "disable";
}

// The user's folder is asked for afresh on each call, so the paths follow a change of user. An
// empty result means there is no folder, and callers then skip their file work.
std::string AlgUsageTracker::FolderPath() {
  const std::string user = env_.user_folder ? env_.user_folder() : std::string();
  if (user.empty()) return {};
  const std::string folder = user + "/Qorvak/Service";
  platform::make_dirs(folder);
  return folder;
}

std::string AlgUsageTracker::GetRecordsPath() {
  const std::string folder = FolderPath();
  return folder.empty() ? folder : folder + "/alg_usage.json";
}

std::string AlgUsageTracker::GetActiveStatePath() {
  const std::string folder = FolderPath();
  return folder.empty() ? folder : folder + "/alg_usage_active.json";
}

std::string AlgUsageTracker::DeviceKeyOf(const std::string& endpoint) {
  return env_.device_key ? env_.device_key(endpoint) : std::string();
}

// Callers save the active state right after this, which is why the save time starts at now. The
// device name and hardware key are left alone, so an entry that starts again keeps those found at
// its first run.
void AlgUsageTracker::StartRun(AlgUsageSegment& entry, const std::string& mode, int64_t now_ns) {
  entry.mode = mode;
  entry.last_heartbeat_ns = now_ns;
  entry.last_save_ns = now_ns;
  entry.segment_start = env_.wall_seconds();
  entry.last_heartbeat = entry.segment_start;
  entry.active = true;
}

// Has to run before the first SaveActiveState, which would overwrite the segments an earlier
// process left. The flag is set first, so a recovery that throws is not repeated.
void AlgUsageTracker::RecoverOnce() {
  if (active_state_read_) return;
  active_state_read_ = true;
  RecoverActiveState();
}

void AlgUsageTracker::OnAlgParamsRequest(const std::string& endpoint, const std::string& mode) {
  std::lock_guard lk(mutex_);
  RecoverOnce();
  const int64_t now = env_.steady_ns();
  const bool tracked = IsTrackedMode(mode);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) {
    // An endpoint gets an entry with its first tracked mode; idle requests before that leave no
    // trace.
    if (!tracked) return;
    AlgUsageSegment entry;
    entry.hardwareid = DeviceKeyOf(endpoint);
    const std::wstring name = env_.friendly_name ? env_.friendly_name(endpoint) : std::wstring();
    std::error_code error;
    // A name that cannot be converted is left empty, and GetUsageDuration then lists the device
    // under its hardware key.
    if (!try_wide_to_utf8(name.data(), name.size(), entry.device_name, error)) {
      SVC_LOGA(LS_ERROR, kTag, "try_wide_to_utf8 failed %s", error.message().c_str());
      entry.device_name.clear();
    }
    StartRun(entry, mode, now);
    entries_.emplace(endpoint, std::move(entry));
    SaveActiveState();
    return;
  }
  AlgUsageSegment& entry = it->second;
  const auto heartbeat = [&] {
    entry.last_heartbeat_ns = now;
    entry.last_heartbeat = env_.wall_seconds();
  };
  if (now - entry.last_heartbeat_ns < kHeartbeatGapNs) {
    // Nothing changes when the entry is idle and the request is too, or when an active run gets
    // its own mode again. A different mode, or a switch between idle and tracked, falls through to
    // close and restart.
    if (entry.active == tracked && (!entry.active || entry.mode == mode)) {
      // The run goes on (or an idle entry stays idle): no file access
      // unless the mirror is 30 s old.
      heartbeat();
      // The save time is kept per entry, though a save writes all active entries.
      if (now - entry.last_save_ns >= kActiveSaveIntervalNs) {
        entry.last_save_ns = now;
        SaveActiveState();
      }
      return;
    }
    // The heartbeats were recent, so the run lasted until this request; 0 makes CloseSegment use
    // the current time.
    if (entry.active) CloseSegment(endpoint, entry, 0);
  } else if (entry.active) {
    // After too long a silence the run ended at its last heartbeat. With a start at 1000, a last
    // heartbeat at 1060 and this request at 2000, the record covers 60 s, and a tracked mode, even
    // the same one, begins a new run at 2000.
    CloseSegment(endpoint, entry, entry.last_heartbeat);
  }
  if (tracked)
    StartRun(entry, mode, now);
  else
    heartbeat();
  // The closed segment is already a record, so the mirror must drop it, or the next start would
  // recover it a second time.
  SaveActiveState();
}

// Writes the record and marks the entry idle, but leaves it in the map, so callers can use this
// while looping over entries_. An idle entry is ignored, and an end of 0 or less stands for now.
void AlgUsageTracker::CloseSegment(const std::string& /*endpoint*/, AlgUsageSegment& entry,
                                   int64_t end) {
  if (!entry.active) return;
  if (end <= 0) end = env_.wall_seconds();
  const int64_t duration = end - entry.segment_start;
  // Runs shorter than one second, or with a negative length after the clock was set back, leave no
  // record.
  if (duration >= 1) {
    AppendRecord({entry.mode, entry.hardwareid, entry.device_name, entry.segment_start, end});
    SVC_LOGA(LS_INFO, kTag, "AlgUsageTracker: closed segment mode=%s hwid=%s duration=%lld s",
             entry.mode.c_str(), entry.hardwareid.c_str(), (long long)duration);
  }
  entry.active = false;
}

// Rewrites the whole file. As LoadRecords leaves out expired records, each append also prunes the
// file.
void AlgUsageTracker::AppendRecord(const AlgUsageRecord& record) {
  std::vector<AlgUsageRecord> records = LoadRecords();
  records.push_back(record);
  SaveRecords(records);
}

std::vector<AlgUsageRecord> AlgUsageTracker::LoadRecords() {
  std::vector<AlgUsageRecord> records;
  const std::string path = GetRecordsPath();
  if (path.empty()) return records;
  std::string text;
  bool missing = false;
  if (!read_file_nofollow(path, &text, &missing)) return records;
  const int64_t oldest_end = env_.wall_seconds() - kRetentionSeconds;
  try {
    const json doc = json::parse(text);
    if (!doc.is_array()) return records;
    for (const json& e : doc) {
      AlgUsageRecord r;
      r.mode = e.at("mode").get<std::string>();
      r.hardwareid = e.at("hardwareid").get<std::string>();
      r.device_name = e.at("device_name").get<std::string>();
      const json& start = e.at("start");
      const json& end = e.at("end");
      // Checked explicitly because get<int64_t> would quietly cut a fraction, turning 12.7 into
      // 12.
      if (!start.is_number_integer() || !end.is_number_integer())
        throw json::type_error::create(302, "start and end must be integers", &e);
      r.start = start.get<int64_t>();
      r.end = end.get<int64_t>();
      // Age is judged by the end, so a long run that began before the limit is kept while its end
      // is recent enough.
      if (r.end >= oldest_end) records.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: failed to load records: %s", e.what());
    // The next save would write back only what read before the error: keep
    // the unreadable file aside and go on with a new one.
    const std::string base = path + ".bad-" + std::to_string(env_.wall_seconds());
    // RENAME_NOREPLACE protects files set aside earlier. If the name ending in .bad-1700000000 is
    // taken, the loop tries the same name with -1, then -2 and so on, and gives up after -100 or
    // on any other error.
    std::string aside = base;
    for (int n = 1; ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0;
         ++n) {
      if (errno != EEXIST || n > 100) {
        SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: cannot keep %s aside: %s", path.c_str(),
                 std::strerror(errno));
        break;
      }
      aside = base + "-" + std::to_string(n);
    }
  }
  // When an entry is malformed, those read before it are still returned, so the next save starts
  // the new file with them.
  return records;
}

void AlgUsageTracker::SaveRecords(const std::vector<AlgUsageRecord>& records) {
  const std::string path = GetRecordsPath();
  if (path.empty()) return;
  std::string text;
  try {
    json doc = json::array();
    for (const AlgUsageRecord& r : records) doc.push_back(record_to_json(r));
    // dump throws on text that is not valid UTF-8; returning then leaves the file on disk as it
    // was.
    text = doc.dump();
  } catch (const std::exception& e) {
    SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: failed to save records: %s", e.what());
    return;
  }
  // Through a temporary file and a rename, so a stop or crash mid-write
  // keeps the old records; a link or special file there is refused.
  if (!platform::replace_file(path, text))
    SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: failed to open %s for writing", path.c_str());
}

// Mirrors the active entries with wall-clock times, since monotonic values mean nothing after a
// reboot. With no active entry it writes an empty array.
void AlgUsageTracker::SaveActiveState() {
  const std::string path = GetActiveStatePath();
  if (path.empty()) return;
  std::string text;
  try {
    json doc = json::array();
    for (const auto& [endpoint, e] : entries_) {
      if (!e.active) continue;
      doc.push_back(json{{"device_name", e.device_name},
                         {"endpoint", endpoint},
                         {"hardwareid", e.hardwareid},
                         {"last_heartbeat", e.last_heartbeat},
                         {"mode", e.mode},
                         {"segment_start", e.segment_start}});
    }
    text = doc.dump();
  } catch (const std::exception& e) {
    SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: failed to save active state: %s", e.what());
    return;
  }
  platform::replace_file(path, text);
}

void AlgUsageTracker::RecoverActiveState() {
  const std::string path = GetActiveStatePath();
  if (path.empty()) return;
  std::string text;
  bool missing = false;
  const bool read = read_file_nofollow(path, &text, &missing);
  if (missing) return;
  if (read) {
    try {
      const json doc = json::parse(text);
      if (doc.is_array()) {
        for (const json& e : doc) {
          AlgUsageRecord r;
          r.mode = e.at("mode").get<std::string>();
          r.hardwareid = e.at("hardwareid").get<std::string>();
          r.device_name = e.at("device_name").get<std::string>();
          const json& start = e.at("segment_start");
          const json& last = e.at("last_heartbeat");
          if (!start.is_number_integer() || !last.is_number_integer())
            throw json::type_error::create(302, "segment_start and last_heartbeat must be integers", &e);
          r.start = start.get<int64_t>();
          r.end = last.get<int64_t>();
          // The last saved heartbeat serves as the end, so use after the final save is not
          // counted. A segment_start of 1000 and a last_heartbeat of 1090 give a record of 90 s.
          if (r.end - r.start > 0) {
            AppendRecord(r);
            SVC_LOGA(LS_INFO, kTag, "AlgUsageTracker: recovered segment mode=%s hwid=%s duration=%lld s",
                     r.mode.c_str(), r.hardwareid.c_str(), (long long)(r.end - r.start));
          }
        }
      }
    } catch (const std::exception& e) {
      SVC_LOGA(LS_ERROR, kTag, "AlgUsageTracker: failed to recover active state: %s", e.what());
    }
  }
  // Removed even when reading or parsing failed: entries before the bad one are already records,
  // and a second pass would add them again.
  remove_file(path);
}

nlohmann::json AlgUsageTracker::GetUsageDuration(int32_t days, const std::string& endpoint) {
  std::lock_guard lk(mutex_);
  RecoverOnce();
  const int64_t now = env_.wall_seconds();
  const int64_t now_ns = env_.steady_ns();
  // 64 bits: days x 86400 leaves 32 bits beyond 24855 days.
  const int64_t window_start = now - int64_t(days) * kSecondsPerDay;
  // Runs that have gone silent are closed first, so that the silence is not counted; LoadRecords
  // below then picks them up as records.
  for (auto& [ep, e] : entries_)
    if (e.active && now_ns - e.last_heartbeat_ns >= kHeartbeatGapNs) CloseSegment(ep, e, e.last_heartbeat);

  const bool filtered = !endpoint.empty();
  // Filtering goes by hardware key, so endpoints that share a key are added together.
  const std::string filter = filtered ? DeviceKeyOf(endpoint) : std::string();
  std::map<std::string, std::map<std::string, int64_t>> totals;
  std::map<std::string, std::string> names;
  for (const AlgUsageRecord& r : LoadRecords()) {
    if (r.end < window_start || (filtered && r.hardwareid != filter)) continue;
    // The part before the window is cut off. For 7 days and a now of 1000000 the window starts at
    // 395200, so a record from 390000 to 400000 counts 4800 s.
    const int64_t overlap = r.end - std::max(r.start, window_start);
    if (overlap >= 1) {
      totals[r.hardwareid][r.mode] += overlap;
      names[r.hardwareid] = r.device_name;
    }
  }
  for (const auto& [ep, e] : entries_) {
    if (!e.active || (filtered && e.hardwareid != filter)) continue;
    // An open run counts up to now, not just to its last heartbeat, as it is still within the
    // allowed gap.
    const int64_t overlap = now - std::max(e.segment_start, window_start);
    if (overlap > 0) {
      totals[e.hardwareid][e.mode] += overlap;
      names[e.hardwareid] = e.device_name;
    }
  }

  if (filtered) {
    auto it = totals.find(filter);
    // No use in the window gives null rather than an empty object. With a filter the answer maps
    // modes to seconds directly; without one there is a level for the device above that.
    if (it == totals.end()) return nullptr;
    json modes = json::object();
    for (const auto& [mode, seconds] : it->second) modes[mode] = seconds;
    return modes;
  }
  if (totals.empty()) return nullptr;
  json result = json::object();
  for (const auto& [hwid, per_mode] : totals) {
    json modes = json::object();
    for (const auto& [mode, seconds] : per_mode) modes[mode] = seconds;
    const std::string& name = names[hwid];
    result[name.empty() ? hwid : name] = std::move(modes);
  }
  return result;
}

void AlgUsageTracker::Shutdown() {
  std::lock_guard lk(mutex_);
  // Runs of an earlier start that no request has read yet become records
  // before the file goes.
  RecoverOnce();
  const int64_t now_ns = env_.steady_ns();
  for (auto& [ep, e] : entries_) {
    // A run whose heartbeats stopped ended at its last one, not at the stop.
    const bool stale = now_ns - e.last_heartbeat_ns >= kHeartbeatGapNs;
    // Idle entries pass through unchanged, so the loop need not sort them out.
    CloseSegment(ep, e, stale ? e.last_heartbeat : 0);
  }
  // The open runs have been closed by now; a mirror left behind would make the next start count
  // them twice.
  remove_file(GetActiveStatePath());
}

// Building the tracker touches no file, as recovery waits for the first request, query or
// shutdown.
AlgUsageTracker& GetAlgUsageTracker() {
  static AlgUsageTracker tracker;
  return tracker;
}
