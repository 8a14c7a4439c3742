#include "effect_toast.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "RegistryHelper/RegistryHelper.h"
#include "herald.h"
#include "platform/clock.h"
#include "platform/ipc.h"
#include "toast_activator.h"
#include "toast_texts.h"
#include "user_session.h"

namespace herald {

namespace ipc = platform::ipc;
using nlohmann::json;

namespace {

// Both cleared by the activation handler on a COM thread: the wait flag
// ends the watch of the shown toast, the run flag the kind. Shared with the
// handler, which a late click may still call after the kind has returned.
struct EffectFlags {
  std::atomic<bool> wait{true};
  std::atomic<bool> run{true};
  // Answers being handled: the kind ends after them, so the process's end
  // does not cut off the settings request a click sends.
  std::mutex mu;
  std::condition_variable idle;
  int handling = 0;  // guarded by mu
};

constexpr const char* kOpenSettings = "1027";
constexpr const char* kDontShowAgain = "1026";

// The hosts of the system's own settings pages open capture streams of
// their own; a toast naming them would only confuse.
bool IsSettingsHost(const std::string& name) {
  return name == "systemsettings.exe" || name == "rundll32.exe";
}

struct Session {
  std::string app_name;
  int64_t state;
  int64_t apo_handle;
};

// A session with all three members of the types the watcher writes; any
// other is passed over.
std::optional<Session> ReadSession(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::optional<std::string> name = TextMember(entry, "app_name");
  const std::optional<int64_t> state = IntegerMember(entry, "session_state");
  const std::optional<int64_t> handle = IntegerMember(entry, "apo_handle");
  if (!name || !state || !handle) return std::nullopt;
  return Session{*name, *state, *handle};
}

const json* Sessions(const json& doc) {
  const auto it = doc.find("audio_sessions");
  return it != doc.end() && it->is_array() ? &*it : nullptr;
}


void OnEffectActivated(const std::shared_ptr<EffectFlags>& flags, const std::string& family,
                       const ActivatedEventArgs& e) {
  {
    std::lock_guard lk(flags->mu);
    ++flags->handling;
  }
  HELPER_LOG("OnActivated arg %s", e.argument.c_str());
  flags->wait.store(false);
  flags->run.store(false);
  const std::string& arg = e.argument;
  if (arg == std::string("action=") + kOpenSettings) {
    HELPER_LOG("lunch UWP");
    LaunchApp(family + "!App");
    helper::rpc::EnableAPONotification();
  } else if (arg == std::string("action=") + kDontShowAgain) {
    helper::rpc::EnableAPONotification();
  } else if (arg.size() >= 16 && arg.rfind("action=dismissed", 0) == 0) {
    HELPER_LOG("dismissed toast");
  }
  std::lock_guard lk(flags->mu);
  --flags->handling;
  flags->idle.notify_all();
}

void ShowEffectToast(const std::string& family, bool supports) {
  if (IsPackageInstalled(family)) {
    std::vector<std::string> texts = {LoadLocalizedText(1011), LoadLocalizedText(1012)};
    if (supports) texts.push_back(LoadLocalizedText(1013));
    const std::vector<ToastButton> buttons = {{LoadLocalizedText(1027), kOpenSettings},
                                              {LoadLocalizedText(1026), kDontShowAgain}};
    ClearHistory();
    if (ShouldShowToast()) {
      BuildAndShowToast(texts, buttons);
      CountShownToast();
    }
    HELPER_LOG("sending toast");
  } else {
    HELPER_LOG("the system does install the UWP");
    ClearHistory();
    BuildAndShowToast({LoadLocalizedText(1010), LoadLocalizedText(1017)}, {});
  }
}

// Until the toast is answered, the service stops, or the stream's
// application ends its capture session.
void WatchStreamApp(const EffectFlags& flags, int64_t stream_time) {
  const helper::IpcEvents& ev = helper::Events();
  while (flags.wait.load()) {
    ipc::Event* events[] = {ev.session_exp, ev.stop};
    const uint32_t r = ipc::wait_any(events, 2, 1000);
    if (r == ipc::kWaitObject0 + 1) return;
    if (r == ipc::kWaitFailed) {
      platform::sleep_ms(1000);
      continue;
    }
    if (r != ipc::kWaitObject0) continue;
    const std::string bytes = ReadSharedDocument();
    if (bytes.empty()) {
      HELPER_LOG("ReadFromSharedMemory empty");
      continue;
    }
    HELPER_LOG("read from mem %s", bytes.c_str());
    const json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) {
      HELPER_LOG("bad json format");
      continue;
    }
    if (StreamAppEnded(doc, stream_time)) return;
  }
}

// Both events of a stream, in either order; false for the stop event.
// A wait that cannot be made is retried a second later.
bool AwaitStream() {
  const helper::IpcEvents& ev = helper::Events();
  for (;;) {
    ipc::Event* first[] = {ev.apo_toast, ev.session, ev.stop};
    const uint32_t r = ipc::wait_any(first, 3, ipc::kInfinite);
    if (r == ipc::kWaitObject0 + 2) return false;
    if (r != ipc::kWaitObject0 && r != ipc::kWaitObject0 + 1) {
      platform::sleep_ms(1000);
      continue;
    }
    ipc::Event* other[] = {r == ipc::kWaitObject0 ? ev.session : ev.apo_toast, ev.stop};
    const uint32_t s = ipc::wait_any(other, 2, ipc::kInfinite);
    if (s == ipc::kWaitObject0) return true;
    if (s == ipc::kWaitObject0 + 1) return false;
    platform::sleep_ms(1000);
  }
}

void RunStreams(EffectFlags& flags, const std::string& family) {
  uint32_t last_stream = 0;
  while (flags.run.load()) {
    if (!AwaitStream()) return;
    const std::string bytes = ReadSharedDocument();
    if (bytes.empty()) {
      platform::sleep_ms(1000);
      continue;
    }
    HELPER_LOG("apo-event %s", bytes.c_str());
    const json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) {
      HELPER_LOG("bad json format");
      platform::sleep_ms(1000);
      continue;
    }
    if (const std::optional<int64_t> apoid = IntegerMember(doc, "apoid")) {
      if (uint32_t(*apoid) == last_stream) {
        HELPER_LOG("same apoid ,should wait");
        continue;
      }
      last_stream = uint32_t(*apoid);
    }
    bool supports = false;
    if (const std::optional<std::string> endpoint = TextMember(doc, "endpoint"))
      helper::rpc::GetFunctionsByEndpoint(*endpoint, &supports);
    if (!MatchStreamApp(doc, last_stream)) {
      platform::sleep_ms(1000);
      continue;
    }
    flags.wait.store(true);
    ShowEffectToast(family, supports);
    WatchStreamApp(flags, last_stream);
    ClearHistory();
    platform::sleep_ms(1000);
  }
}

}  // namespace

std::optional<int64_t> IntegerMember(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return int64_t(it->get<uint64_t>());
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> TextMember(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool SameMoment(int64_t a, int64_t b) {
  const int32_t d = int32_t(uint32_t(uint64_t(a)) - uint32_t(uint64_t(b)));
  return std::llabs(int64_t(d)) <= 2;
}

std::optional<std::string> MatchStreamApp(const json& doc, int64_t stream_time) {
  const json* sessions = Sessions(doc);
  if (!sessions) return std::nullopt;
  for (const json& entry : *sessions) {
    const std::optional<Session> s = ReadSession(entry);
    if (!s || s->state != 1) continue;
    HELPER_LOG("running app %s", s->app_name.c_str());
    if (SameMoment(s->apo_handle, stream_time) && !IsSettingsHost(s->app_name)) return s->app_name;
  }
  return std::nullopt;
}

bool StreamAppEnded(const json& doc, int64_t stream_time) {
  const json* sessions = Sessions(doc);
  if (!sessions) return false;
  for (const json& entry : *sessions) {
    const std::optional<Session> s = ReadSession(entry);
    if (!s || s->state == 1) continue;
    HELPER_LOG("exit app %s", s->app_name.c_str());
    if (SameMoment(s->apo_handle, stream_time)) return true;
  }
  return false;
}

void ShowEffectNotification(int argc, char** argv) {
  HoldMutex(kEffectMutex);
  helper::ParseConfig();
  const std::string family = helper::SettingsAppFamilyName();
  Register(kEffectAumid, kStandardDisplayName, kNotifierIcon);
  auto flags = std::make_shared<EffectFlags>();
  Subscribe([flags, family](const ActivatedEventArgs& e) { OnEffectActivated(flags, family, e); });
  const std::string token = argc > 2 ? Arg(argc, argv, 2) : "";
  LogCommandLine(token);
  if (!TokenAccepted(token)) {
    if (IsPackageInstalled(family)) {
      HELPER_LOG("lunch UWP");
      LaunchApp(family + "!App");
    } else {
      HELPER_LOG("the system does install the UWP");
      ClearHistory();
      BuildAndShowToast({LoadLocalizedText(1029)}, {});
      for (int i = 0; i < 5; ++i) platform::sleep_ms(1000);
    }
    return;
  }
  helper::rpc::InitRpcBinding();
  InitializeSharedMemory();
  helper::InitializeIPC(helper::kEffect);
  RunStreams(*flags, family);
  // A handler that cleared the run flag is still sending; bounded by the
  // call's own time limit, so a stuck service cannot hold the notifier.
  std::unique_lock lk(flags->mu);
  flags->idle.wait_for(lk, std::chrono::milliseconds(helper::rpc::kCallTimeoutMs + 1000),
                       [&] { return flags->handling == 0; });
}

}  // namespace herald
