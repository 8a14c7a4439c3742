/*
 * Answers an audio session report by waking the session watch, then starting a notifier process
 * and handing it the session. A report passes a row of early exits that answer success: the
 * loudness request, the endpoint's state, the toast setting, and a state other than 1. Only a
 * report past them all is written to shared memory, and the notifier's toast event is set after
 * that. Locks on the shared context are taken one at a time, each in its own short scope, so none
 * is held while the handler sleeps.
 */
#include "apo_session_commands.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Config.h"
#include "ProcessHelper.h"
#include "RpcServer.h"
#include "SampleService.h"
#include "ServiceContext.h"
#include "common/launch_token.h"
#include "common/utilities.h"
#include "shared_state.h"
#include "logging/logging.h"
#include "platform/clock.h"
#include "platform/ipc.h"

using nlohmann::json;

namespace {

constexpr const char* kTag = "APOSessionNotification";
constexpr const char* kNotifier = "qorvak_herald.exe";
// After a notifier start, so that it waits on its event before it is set.
constexpr int kNotifierSettleMs = 1000;

int64_t system_seconds() { return int64_t(std::time(nullptr)); }
std::atomic<UnixSecondsClock> g_clock{nullptr};

// The fallback stands in only for an absent member: one that is present but null, or text where a
// number is wanted, makes get throw.
template <typename T>
T member_or(const json& doc, const char* name, T fallback) {
  auto it = doc.find(name);
  return it == doc.end() ? fallback : it->template get<T>();
}

// Starts the notifier of a kind unless one of that kind is showing (it
// holds the kind's mutex meanwhile).
void show_notifier(ServiceContext& ctx, const char* kind, const wchar_t* mutex_name) {
  bool showing = false;
  // A showing notifier returns at once; otherwise the calling thread waits the settle time even
  // when the start failed.
  is_named_mutex_exist(mutex_name, showing);
  if (showing) return;
  ProcessHandle notifier = CreateProcessFromService(kNotifier, {kind, NotifierLaunchToken()});
  if (notifier) AppendChildProcess(ctx, std::move(notifier));
  platform::sleep_ms(kNotifierSettleMs);
}

void set_event(const std::atomic<platform::ipc::Event*>& event) {
  if (platform::ipc::Event* e = event.load()) e->set();
}

// One byte of the UTF-8 text per unit, bytes from 0x80 sign-extended.
std::u16string widen(const std::string& bytes) {
  // For example 0x61 becomes 0x0061 and 0xC3 becomes 0xFFC3.
  std::u16string out;
  for (char c : bytes) out.push_back(char16_t(int16_t(int8_t(c))));
  return out;
}

bool effect_toast_enabled(ServiceContext& ctx) {
  Config* config = Config::instance();
  if (!config) return false;
  bool configured = false;
  {
    // Released before settings_lock is taken, so the two locks are never held together here.
    auto lk = Config::lock_members();
    configured = config->enable_apo_notification;
  }
  std::lock_guard lk(ctx.settings_lock);
  return configured && ctx.enable_apo_notification;
}

RpcResult APOSessionNotification(const char16_t* buffer) {
  ServiceContext& ctx = GetServiceContext();
  // Every call, a malformed one too, lets the session watch look at the
  // audio service and at its watcher.
  if (session_monitor_running) {
    apo_session_event().set();
    if (!session_watch_running) {
      SVC_LOGA(LS_INFO, kTag, "APOSessionNotification set start_monitor_event");
      start_monitor_event().set();
    }
  }

  const json doc = json::parse(RpcRequestText(buffer));
  if (!doc.is_object()) return {RPC_STATUS_BAD_PARAMETERS, nullptr};
  const int32_t state = member_or<int32_t>(doc, "state", -1);
  // The sent apoid is only checked for its type, then dropped; the published one comes from the
  // clock.
  if (auto it = doc.find("apoid"); it != doc.end()) (void)it->get<int32_t>();
  const std::string endpoint = member_or<std::string>(doc, "endpoint", "");
  const int32_t process_mode = member_or<int32_t>(doc, "process_mode", 0);
  const std::string notify_type = member_or<std::string>(doc, "notify_type", "");

  if (notify_type == "loudness") {
    show_notifier(ctx, "loudness", L"Global\\QorvakLoudnessMutex");
    set_event(ctx.exit_loudness_event);
    return {};
  }

  {
    std::lock_guard lk(ctx.sessions_lock);
    ctx.session_process_modes.emplace(endpoint, process_mode);
  }
  {
    std::lock_guard lk(ctx.endpoint_state_lock);
    auto it = ctx.device_states.find(endpoint);
    // With enable_raw 0, process_mode 1 ends here while process_mode 0 goes on; an endpoint
    // without a record goes on too.
    if (it != ctx.device_states.end() &&
        (it->second.status == "environmental" || (it->second.enable_raw != 1 && process_mode == 1)))
      return {};
  }

  if (!effect_toast_enabled(ctx)) return {};
  show_notifier(ctx, "effect", L"Global\\QorvakEffectMutex");
  if (state != 1) return {};
  const UnixSecondsClock clock = g_clock.load();
  const auto apoid = int32_t(clock ? clock() : system_seconds());
  const std::string record = json{{"apoid", apoid}, {"endpoint", endpoint}}.dump();
  SVC_LOGA(LS_VERBOSE, kTag, "ws_context %s", record.c_str());
  // The record goes in first, so a notifier woken by the event finds it already there.
  WriteToSharedMemory(widen(record).c_str());
  set_event(ctx.apo_toast_event);
  return {};
}

}  // namespace

void RegisterApoSessionCommands() { RegisterRpcHandler("APOSessionNotification", &APOSessionNotification); }

void SetApoSessionClock(UnixSecondsClock clock) { g_clock = clock; }
